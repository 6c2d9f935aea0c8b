/*
 * Turns the argument list into an outcome, a registration mode and the leftover arguments. Parse
 * takes the tokens from left to right and reduces each option, long or short, to a letter that
 * Apply acts on. Help and errors end the parse at once; otherwise a later mode option replaces an
 * earlier one, so "-r -u" ends as Unregister.
 */
#include "server/host/VnCommandLine.h"

#include <cstring>
#include <optional>
#include <strings.h>

namespace {

// letter is the case in Apply that the name leads to.
struct LongOption {
    const char* name;
    char letter;
};

// In this order; RegServer and UnregServer are the silent forms of -r and -u.
constexpr LongOption kLongOptions[] = {
    {"help", 'h'},     {"configure", 'c'}, {"register", 'r'},  {"unregister", 'u'},
    {"RegServer", 'r'}, {"UnregServer", 'u'}, {"embedding", 'e'},
};

constexpr const char* kShortOptions = "hcrue";

// Indexed by the code given to Fail.
const char* kErrorTexts[] = {
    "",
    "invalid option '%s'",
    "unrecognized option '%s'",
    "option '%s' is ambiguous",
    "option '%s' requires an argument",
    "option '%s' doesn't allow an argument",
};

// A lone "-" or "/" is an ordinary argument, and so is anything that starts with "/-".
bool IsOption(const std::string& token)
{
    if (token.size() < 2)
        return false;
    return token[0] == '-' || (token[0] == '/' && token[1] != '-');
}

enum class Match { None, Found, Ambiguous };

// An exact match wins at once; a second prefix match before one makes the option ambiguous.
Match FindLong(const std::string& name, const LongOption*& found)
{
    found = nullptr;
    bool ambiguous = false;
    for (const LongOption& option : kLongOptions) {
        // Compares only the typed length and ignores case: "regs" finds RegServer, while "reg"
        // fits both register and RegServer and is ambiguous.
        if (strncasecmp(option.name, name.c_str(), name.size()) != 0)
            continue;
        if (std::strlen(option.name) == name.size()) {
            found = &option;
            return ambiguous ? Match::Ambiguous : Match::Found;
        }
        if (found == nullptr)
            found = &option;
        else
            ambiguous = true;
    }
    if (ambiguous)
        return Match::Ambiguous;
    return found != nullptr ? Match::Found : Match::None;
}

}  // namespace

CVnCommandLine::CVnCommandLine(std::vector<std::string> arguments) : tokens_(std::move(arguments))
{
    // Tokens past the limit are dropped without an error.
    if (tokens_.size() > kMaxTokens)
        tokens_.resize(kMaxTokens);
}

CVnCommandLine::Outcome CVnCommandLine::Parse()
{
    // Starts at index 0, so a program name among the arguments would count as a non-option.
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const std::string& token = tokens_[i];
        // Has to come before IsOption, which would take "--" for an option. Everything after it is
        // kept as a non-option, even "-r".
        if (token == "--") {
            nonOptions_.insert(nonOptions_.end(), tokens_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens_.end());
            break;
        }
        if (!IsOption(token)) {
            nonOptions_.push_back(token);
            continue;
        }
        // A two-character token is tried as a short option first. Otherwise "-r" would go to the
        // prefix search and be ambiguous between register and RegServer.
        Step step;
        if (token.starts_with("--"))
            step = ParseLong("--", token.substr(2), false);
        else if (token.size() == 2 && std::strchr(kShortOptions, token[1]) != nullptr)
            step = Apply(token[1], "");
        else
            step = ParseLong(token.substr(0, 1), token.substr(1), true);
        if (step == Step::Stop)
            return outcome_;
    }
    // Reached only without help or an error, so "-h file" gives Help and not StrayArguments.
    return nonOptions_.empty() ? Outcome::Job : Outcome::StrayArguments;
}

// "-name", "/name" or "--name"; a single prefix falls back to a group of short options.
CVnCommandLine::Step CVnCommandLine::ParseLong(const std::string& prefix, const std::string& body, bool singlePrefix)
{
    const std::size_t equals = body.find('=');
    const std::string name = body.substr(0, equals);
    const LongOption* option = nullptr;
    switch (FindLong(name, option)) {
    case Match::Ambiguous:
        return Fail(3, prefix + name);
    case Match::Found:
        // No option takes a value. The message shows the full name from the table, so "--conf=x"
        // is reported as "--configure".
        if (equals != std::string::npos)
            return Fail(5, prefix + option->name);
        // Passes the table's spelling, not the typed one, so "-regserver" still equals "RegServer"
        // in Apply.
        return Apply(option->letter, option->name);
    case Match::None:
        break;
    }
    // A group is taken only when every letter is an option letter, so "-rx" is unrecognized as a
    // whole and code 1 (an unknown letter inside a group) never comes up with this table.
    if (singlePrefix && body.find_first_not_of(kShortOptions) == std::string::npos)
        return ParseShortGroup(body);
    return Fail(2, prefix + body);
}

// Applies the letters in order: "-rc" ends as Configure, and "-ch" stops with Help.
CVnCommandLine::Step CVnCommandLine::ParseShortGroup(const std::string& letters)
{
    for (const char letter : letters)
        if (Apply(letter, "") == Step::Stop)
            return Step::Stop;
    return Step::Continue;
}

CVnCommandLine::Step CVnCommandLine::Apply(char letter, const std::string& longName)
{
    switch (letter) {
    case 'h':
        outcome_ = Outcome::Help;
        return Step::Stop;
    case 'c':
        mode_ = VnRegistrationMode::Configure;
        break;
    case 'r':
        mode_ = longName == "RegServer" ? VnRegistrationMode::SilentRegister : VnRegistrationMode::Register;
        break;
    case 'u':
        mode_ = longName == "UnregServer" ? VnRegistrationMode::SilentUnregister : VnRegistrationMode::Unregister;
        break;
    case 'e':
        mode_ = VnRegistrationMode::Embedding;
        break;
    default:
        break;
    }
    return Step::Continue;
}

// code must be an index whose text contains "%s"; with the empty text at 0, the second substr
// would throw. The option is joined in as plain text, so a percent sign in it does no harm: code 2
// with "-x" gives "unrecognized option '-x'".
CVnCommandLine::Step CVnCommandLine::Fail(int code, const std::string& option)
{
    const std::string text = kErrorTexts[code];
    const std::size_t at = text.find("%s");
    error_ = text.substr(0, at) + option + text.substr(at + 2);
    outcome_ = Outcome::Error;
    return Step::Stop;
}
