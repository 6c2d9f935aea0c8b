// vnbeacon-tool: calls one export of libvnbeacon.so and prints its result as text, so that a
// host's developers and administrators can see what the library answers on this machine.
//
// Exit codes: 0 the call ran and reported success, 1 the call reported a failure (or a result
// could not be shown), 2 the command line was wrong.
#include "beacon/vnbeacon.h"
#include "platform/VnText.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns one command line into one call of the library and one printed result. Main finds the
// command in a fixed table, splits the remaining words into positional arguments and "--" options,
// checks both against the table entry and then calls the entry's run function. That function
// converts the arguments, makes the library call and hands the outcome to a Report function, which
// prints it and picks the exit status. Wrong usage travels as a UsageError back to Main and ends
// with status 2, while other standard exceptions reach main and end with status 1. Results go to
// standard output and complaints to standard error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The cast gives the signed value -2147024809, so that it compares equal to the int results
// FormatCode receives.
constexpr int kInvalidArg = static_cast<int>(0x80070057u);
constexpr const char* kToolName = "vnbeacon-tool";

// A type of its own lets Main tell a mistyped command line, which gets the command's usage text
// and status 2, from other runtime errors, which pass through to main and give status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text handed out by the library goes back through the library's own free function, not through
// delete. unique_ptr skips the deleter for a null pointer.
struct FreeString {
    void operator()(VnBeaconChar* text) const { VnBeaconFreeString(text); }
};
using OwnedString = std::unique_ptr<VnBeaconChar, FreeString>;

struct ReleaseDocument {
    void operator()(VnBeaconDocument* document) const { VnBeaconDocumentRelease(document); }
};
using OwnedDocument = std::unique_ptr<VnBeaconDocument, ReleaseDocument>;

// ---- Text and markup -------------------------------------------------------------------------

// A lone surrogate becomes U+FFFD: the output stays valid UTF-8 whatever the library hands out.
std::string ToUtf8(const OwnedString& text)
{
    // The text must not be null here; ReportString tests for that first. The range constructor
    // copies unit by unit, so VnBeaconChar need not be the same type as char16_t.
    const std::u16string units(text.get(), text.get() + VnBeaconStringLength(text.get()));
    return VnFromUtf16(units);
}

// Indented markup; a text that is no well-formed XML is shown as it came.
std::string PrettyXml(const std::string& markup)
{
    // NOBLANKS drops whitespace-only nodes, because libxml2 does not indent an element that has
    // text among its children. NONET keeps the parser from fetching anything over the network, and
    // the last two options silence its messages, since a failed parse is an expected case here.
    constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The explicit encoding overrides the one named in an XML declaration. The text has already
    // been converted to UTF-8, so a declaration that still says UTF-16 would otherwise mislead the
    // parser.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8", kParseOptions), &xmlFreeDoc);
    if (document == nullptr)
        return markup;
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
    if (buffer == nullptr)
        return markup;
    // The output carries an XML declaration only if the input began with one; otherwise the
    // serializer would add its own.
    const bool declared = markup.starts_with("<?xml");
    xmlSaveCtxtPtr saver =
        xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_FORMAT | (declared ? 0 : XML_SAVE_NO_DECL));
    if (saver == nullptr)
        return markup;
    const long saved = xmlSaveDoc(saver, document.get());
    // Closing flushes the pending output into the buffer, so it has to come before the buffer is
    // read. It also precedes the test of the result, so that the saver is freed on failure too.
    xmlSaveClose(saver);
    if (saved < 0)
        return markup;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

void PrintMarkup(const std::string& markup)
{
    std::string pretty = PrettyXml(markup);
    // Indented output already ends with a line break, but markup returned unchanged may not. The
    // test avoids both a missing and a doubled one.
    if (!pretty.ends_with('\n'))
        pretty += '\n';
    std::cout << pretty;
}

// Codes of the COM kind read better in hex; the library's small results stay decimal.
std::string FormatCode(int code)
{
    // Values down to -65535 print in decimal, so -1 gives "-1". Anything lower prints as eight hex
    // digits: -65536 gives "0xFFFF0000", and kInvalidArg gives "0x80070057 (E_INVALIDARG)".
    if (code >= -0xFFFF)
        return std::to_string(code);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return code == kInvalidArg ? std::string(text) + " (E_INVALIDARG)" : std::string(text);
}

// ---- Command line ----------------------------------------------------------------------------

struct Invocation {
    std::string command;
    std::vector<std::string> arguments;  // positional, in order
    std::vector<std::string> flags;      // "--name" options
};

// Accepts a text only if all of it is a decimal int. "-1" passes, while "", "12x", "+5", " 5" and
// "3000000000" (out of range for a 32-bit int) throw UsageError. The name in what goes into the
// message.
int ParseInt(const std::string& text, const char* what)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it can't use and still reports success, so "12x" is
    // caught only by comparing stop with end.
    if (text.empty() || error != std::errc() || stop != end)
        throw UsageError(std::string(what) + " '" + text + "' is no whole number");
    return value;
}

bool HasFlag(const Invocation& call, std::string_view flag)
{
    for (const std::string& given : call.flags)
        if (given == flag)
            return true;
    return false;
}

// A left-out optional argument reaches the library as an empty string, never as null. The pointer
// belongs to call and is valid only as long as call is unchanged and alive.
const char* Arg(const Invocation& call, std::size_t index)
{
    return index < call.arguments.size() ? call.arguments[index].c_str() : "";
}

// Prints an int result; 0 is success, any other value a failure.
int ReportCode(const Invocation& call, int code)
{
    // The code goes to standard output on failure as well, so a script can read it there in either
    // case; the sentence about the failure goes to standard error.
    std::cout << FormatCode(code) << '\n';
    if (code == 0)
        return kExitOk;
    std::cerr << kToolName << ": " << call.command << " failed: " << FormatCode(code) << '\n';
    return kExitFailed;
}

// Takes ownership of the text, which is freed when the function is done. A null text counts as a
// failure, an empty one does not.
int ReportString(const Invocation& call, OwnedString text)
{
    if (text == nullptr) {
        std::cerr << kToolName << ": " << call.command << " returned no text\n";
        return kExitFailed;
    }
    PrintMarkup(ToUtf8(text));
    return kExitOk;
}

// Takes over the caller's reference to the document and releases it on every path. No document at
// all is a valid answer with status 0, but a document that yields no XML text is a failure through
// ReportString.
int ReportDocument(const Invocation& call, VnBeaconDocument* raw)
{
    const OwnedDocument document(raw);
    if (document == nullptr) {
        std::cout << "(no document)\n";
        return kExitOk;
    }
    return ReportString(call, OwnedString(VnBeaconDocumentGetXml(document.get())));
}

// ---- The exports -----------------------------------------------------------------------------

int RunIsLocalUpdateAvailable(const Invocation& call)
{
    // The number is the answer and not an error code, so 0 also ends with status 0. That is why
    // ReportCode is not used here; RunGetUpdateMode does the same.
    std::cout << IsLocalUpdateAvailable(Arg(call, 0)) << '\n';
    return kExitOk;
}

int RunGetUpdates(const Invocation& call)
{
    const int includeAll = HasFlag(call, "--include-all") ? 1 : 0;
    const int dnloadOnly = HasFlag(call, "--dnload-only") ? 1 : 0;
    return ReportString(call, OwnedString(GetUpdates(Arg(call, 0), Arg(call, 1), includeAll, 0, dnloadOnly)));
}

int RunGetPakToDownload(const Invocation& call)
{
    return ReportString(call, OwnedString(GetPakToDownload(Arg(call, 0))));
}

int RunUpdateAsDownloaded(const Invocation& call)
{
    // Indexing without a check relies on the table entry, which demands three arguments. Parsing
    // comes before the library call, so a bad number ends as a usage error without the library
    // being called.
    const int value = ParseInt(call.arguments[2], "value");
    return ReportCode(call, UpdateAsDownloaded(Arg(call, 0), Arg(call, 1), value));
}

int RunUpdateAsUpdated(const Invocation& call)
{
    const int value = ParseInt(call.arguments[2], "value");
    return ReportCode(call, UpdateAsUpdated(Arg(call, 0), Arg(call, 1), value));
}

int RunUpdateStatus(const Invocation& call)
{
    return ReportCode(call, UpdateStatus(Arg(call, 0), Arg(call, 1), Arg(call, 2)));
}

int RunGetUpdateInfos(const Invocation& call)
{
    int news = 0, updates = 0, days = 0;
    VnBeaconDocument* document = nullptr;
    const int code = GetUpdateInfos(Arg(call, 0), &news, &updates, &days, &document);
    if (code != 0) {
        // ReportDocument, which otherwise takes over the document, is not reached on this path, so
        // whatever the call left in the pointer is released here.
        VnBeaconDocumentRelease(document);
        return ReportCode(call, code);
    }
    std::cout << "News: " << news << "\nUpdates: " << updates << "\nDays: " << days << '\n';
    return ReportDocument(call, document);
}

int RunShowPatchdeskItem(const Invocation& call)
{
    const int page = ParseInt(call.arguments[0], "page");
    return ReportCode(call, ShowPatchdeskItem(page, Arg(call, 1), Arg(call, 2)));
}

int RunGetNews(const Invocation& call)
{
    VnBeaconDocument* document = nullptr;
    const int code = GetNews(Arg(call, 0), Arg(call, 1), &document);
    if (code != 0) {
        VnBeaconDocumentRelease(document);
        return ReportCode(call, code);
    }
    return ReportDocument(call, document);
}

int RunGetUpdateMode(const Invocation&)
{
    std::cout << GetUpdateMode() << '\n';
    return kExitOk;
}

int RunSetNewsItemState(const Invocation& call)
{
    const int read = ParseInt(call.arguments[2], "read");
    const int dontshow = ParseInt(call.arguments[3], "dontshow");
    return ReportCode(call, SetNewsItemState(Arg(call, 0), Arg(call, 1), read, dontshow));
}

int RunMergePak(const Invocation& call)
{
    return ReportCode(call, MergePak(Arg(call, 0), Arg(call, 1)));
}

// One row of the table. The argument limits are inclusive, and the run function may index
// arguments directly only below minArguments, because CheckInvocation guarantees no more than
// that.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    std::size_t minArguments;
    std::size_t maxArguments;
    std::vector<std::string_view> flags;
    int (*run)(const Invocation&);
};

// The table is built on the first call and never changes afterwards, so the pointers that
// FindCommand returns into it remain valid. A new command needs a row here and a run function;
// lookup, checks and help texts follow from the row.
const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        {"IsLocalUpdateAvailable", "<installed-state-file>",
         "1 when the local copy that the file's header names holds a needed update, else 0", 1, 1, {},
         RunIsLocalUpdateAvailable},
        {"GetUpdates", "<installed-state-file> <offer-file> [--include-all] [--dnload-only]",
         "the update list (writes the Update and Download flags back into the offer file)", 2, 2,
         {"--include-all", "--dnload-only"}, RunGetUpdates},
        {"GetPakToDownload", "[<product-filter>]", "the package list of the installed products to push", 0, 1, {},
         RunGetPakToDownload},
        {"UpdateAsDownloaded", "<entry> <file> <value>", "writes Download=<value> into section <entry> of <file>", 3,
         3, {}, RunUpdateAsDownloaded},
        {"UpdateAsUpdated", "<entry> <file> <value>", "writes Update=<value> into section <entry> of <file>", 3, 3,
         {}, RunUpdateAsUpdated},
        {"UpdateStatus", "<entry> <state> <file>", "checks its texts; records nothing", 3, 3, {}, RunUpdateStatus},
        {"GetUpdateInfos", "<product>", "counts of news, updates and days since the last check, and the document",
         1, 1, {}, RunGetUpdateInfos},
        {"ShowPatchdeskItem", "<page> [<product> [<item>]]",
         "starts the update program (page 0 Update, 1 News, 2 Config)", 1, 3, {}, RunShowPatchdeskItem},
        {"GetNews", "<product> [<category>]", "the product's news document", 1, 2, {}, RunGetNews},
        {"GetUpdateMode", "", "1 when the update program checks for updates, else 0", 0, 0, {}, RunGetUpdateMode},
        {"SetNewsItemState", "<feed-file> <guid> <read> <dontshow>",
         "records a news item's state (-1 leaves a value unchanged)", 4, 4, {}, RunSetNewsItemState},
        {"MergePak", "<catalogue> <reference-catalogue>",
         "writes the flags of what the reference shows as installed into the catalogue", 2, 2, {}, RunMergePak},
    };
    return commands;
}

const Command* FindCommand(std::string_view name)
{
    for (const Command& command : Commands())
        if (name == command.name)
            return &command;
    return nullptr;
}

void PrintCommandUsage(std::ostream& out, const Command& command)
{
    out << "usage: " << kToolName << ' ' << command.name;
    if (*command.synopsis != '\0')
        out << ' ' << command.synopsis;
    out << "\n  " << command.summary << '\n';
}

void PrintUsage(std::ostream& out)
{
    out << "usage: " << kToolName << " <command> [arguments]\n"
        << "       " << kToolName << " <command> --help\n"
        << "       " << kToolName << " --version\n\n"
        << "Calls one function of libvnbeacon and prints its result; documents are shown indented.\n\n"
        << "Commands:\n";
    for (const Command& command : Commands())
        out << "  " << command.name << (*command.synopsis != '\0' ? " " : "") << command.synopsis << '\n';
    out << "\nExit status: 0 success, 1 the function reported a failure, 2 wrong command line.\n";
}

// Needs argv[1], which Main has checked. Only words starting with two dashes are options, so the
// -1 in "SetNewsItemState feed guid -1 1" stays positional and four arguments result.
Invocation Split(int argc, char** argv)
{
    Invocation call;
    call.command = argv[1];
    bool optionsEnd = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // The first "--" is dropped and ends the options. Everything after it is positional, even
        // a further "--" or a file name that starts with two dashes.
        if (!optionsEnd && argument == "--")
            optionsEnd = true;
        else if (!optionsEnd && argument.starts_with("--"))
            call.flags.push_back(argument);
        else
            call.arguments.push_back(argument);
    }
    return call;
}

// Options are checked before the argument count, so an unknown option is the error reported when
// both are wrong. Repeating a known option is accepted.
void CheckInvocation(const Command& command, const Invocation& call)
{
    for (const std::string& flag : call.flags) {
        bool known = false;
        for (std::string_view allowed : command.flags)
            known = known || flag == allowed;
        if (!known)
            throw UsageError("unknown option '" + flag + "'");
    }
    if (call.arguments.size() < command.minArguments)
        throw UsageError("too few arguments");
    if (call.arguments.size() > command.maxArguments)
        throw UsageError("too many arguments");
}

int Main(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage(std::cerr);
        return kExitUsage;
    }
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        PrintUsage(std::cout);
        return kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::cout << kToolName << " " << VN_VERSION << '\n';
        return kExitOk;
    }
    const Command* command = FindCommand(first);
    if (command == nullptr) {
        std::cerr << kToolName << ": unknown command '" << first << "' (see " << kToolName << " --help)\n";
        return kExitUsage;
    }
    const Invocation call = Split(argc, argv);
    // Has to come before CheckInvocation: no table row lists "--help", so it would be refused as
    // unknown, and the required arguments are usually absent when someone asks for help.
    if (HasFlag(call, "--help")) {
        PrintCommandUsage(std::cout, *command);
        return kExitOk;
    }
    // Covers the run call as well as the check, because ParseInt throws UsageError from inside the
    // run functions.
    try {
        CheckInvocation(*command, call);
        return command->run(call);
    } catch (const UsageError& error) {
        std::cerr << kToolName << ": " << command->name << ": " << error.what() << '\n';
        PrintCommandUsage(std::cerr, *command);
        return kExitUsage;
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << kToolName << ": " << error.what() << '\n';
        return kExitFailed;
    }
}
