// The command line: the grammar in one table, then the messages and exit codes of the program.
#include "server/host/VnCommandLine.h"
#include "server/host/VnMessages.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using Outcome = CVnCommandLine::Outcome;
using Mode = VnRegistrationMode;

// The mode is compared in failing rows too, so a row holds the mode reached when parsing stopped.
// For -r --reg --xyz that is Register with the complaint about --reg: -r had already counted, and
// --xyz was not reported.
struct GrammarCase {
    std::vector<std::string> arguments;
    Outcome outcome;
    Mode mode;
    std::string error;
};

// Four rules can be read from the rows. Among several mode options the last wins, also inside a
// group: -rc gives Configure, -cr gives Register. Help or the first error decides the outcome, so
// -h -x is Help but -x -h is an Error. A shortened name works while just one option fits: --regs
// is accepted, --reg could be --register or --regserver. A stray word does not stop the parse, as
// stray -e still ends in Embedding, whereas after -- nothing counts as an option.
const GrammarCase kGrammar[] = {
    {{}, Outcome::Job, Mode::None, ""},
    {{"-h"}, Outcome::Help, Mode::None, ""},
    {{"--HELP"}, Outcome::Help, Mode::None, ""},
    {{"/h"}, Outcome::Help, Mode::None, ""},
    {{"-h", "-x"}, Outcome::Help, Mode::None, ""},
    {{"-x", "-h"}, Outcome::Error, Mode::None, "unrecognized option '-x'"},
    {{"-c"}, Outcome::Job, Mode::Configure, ""},
    {{"--conf"}, Outcome::Job, Mode::Configure, ""},
    {{"-r"}, Outcome::Job, Mode::Register, ""},
    {{"--register"}, Outcome::Job, Mode::Register, ""},
    {{"/RegServer"}, Outcome::Job, Mode::SilentRegister, ""},
    {{"-regserver"}, Outcome::Job, Mode::SilentRegister, ""},
    {{"--regs"}, Outcome::Job, Mode::SilentRegister, ""},
    {{"-u"}, Outcome::Job, Mode::Unregister, ""},
    {{"--unregister"}, Outcome::Job, Mode::Unregister, ""},
    {{"/UnregServer"}, Outcome::Job, Mode::SilentUnregister, ""},
    {{"-e"}, Outcome::Job, Mode::Embedding, ""},
    {{"-Embedding"}, Outcome::Job, Mode::Embedding, ""},
    {{"/em"}, Outcome::Job, Mode::Embedding, ""},
    {{"-r", "-e"}, Outcome::Job, Mode::Embedding, ""},
    {{"-rc"}, Outcome::Job, Mode::Configure, ""},
    {{"-cr"}, Outcome::Job, Mode::Register, ""},
    {{"-e", "--"}, Outcome::Job, Mode::Embedding, ""},
    {{"--reg"}, Outcome::Error, Mode::None, "option '--reg' is ambiguous"},
    {{"-un"}, Outcome::Error, Mode::None, "option '-un' is ambiguous"},
    {{"--help=1"}, Outcome::Error, Mode::None, "option '--help' doesn't allow an argument"},
    {{"--HEL=1"}, Outcome::Error, Mode::None, "option '--help' doesn't allow an argument"},
    {{"-x"}, Outcome::Error, Mode::None, "unrecognized option '-x'"},
    {{"--xyz"}, Outcome::Error, Mode::None, "unrecognized option '--xyz'"},
    {{"--xyz=1"}, Outcome::Error, Mode::None, "unrecognized option '--xyz=1'"},
    {{"-rx"}, Outcome::Error, Mode::None, "unrecognized option '-rx'"},
    {{"/x"}, Outcome::Error, Mode::None, "unrecognized option '/x'"},
    {{"-r", "--reg", "--xyz"}, Outcome::Error, Mode::Register, "option '--reg' is ambiguous"},
    {{"-e", "stray"}, Outcome::StrayArguments, Mode::Embedding, ""},
    {{"stray", "-e"}, Outcome::StrayArguments, Mode::Embedding, ""},
    {{"--", "-e"}, Outcome::StrayArguments, Mode::None, ""},
    {{"-"}, Outcome::StrayArguments, Mode::None, ""},
    {{"/-e"}, Outcome::StrayArguments, Mode::None, ""},
};

TEST(CommandLineTest, GrammarTable)
{
    // The checks are EXPECT, so a failing row does not hide the rows after it.
    for (const GrammarCase& c : kGrammar) {
        // Brackets around each argument keep the token borders visible in a failure message:
        // [-r][-e] is two tokens, [-rc] is one.
        std::string shown;
        for (const std::string& a : c.arguments)
            shown += "[" + a + "]";
        CVnCommandLine line(c.arguments);
        // Parse goes first because the mode and the error text are read as its results.
        EXPECT_EQ(line.Parse(), c.outcome) << shown;
        EXPECT_EQ(line.Mode(), c.mode) << shown;
        EXPECT_EQ(line.ErrorText(), c.error) << shown;
    }
}

TEST(CommandLineTest, OnlyTheFirst255TokensAreLookedAt)
{
    // The stray word is token number 256. If it were looked at, the outcome would be
    // StrayArguments, as in the table row for -e stray.
    std::vector<std::string> arguments(255, "-r");
    arguments.push_back("stray");
    CVnCommandLine line(arguments);
    EXPECT_EQ(line.Parse(), Outcome::Job);
    EXPECT_EQ(line.Mode(), Mode::Register);
}

// The leading line break belongs to the text: it makes the empty line between an error message and
// the usage. Spaces and tabs are compared exactly, so a change in the program's help must be
// repeated here.
const std::string kUsage = "\nUsage: VnConduva [-h] [-c] [-r] [-u] [-e]\nOptions:\n"
                           "  -h\t--help\t\tDisplay this information\n"
                           "  -c\t--configure\tConfigure the component settings\n"
                           "  -r\t--register\t\tRegister as COM server\n"
                           "  -u\t--unregister\tUnregister as COM server\n"
                           "  -e\t--embedding\tStart as COM Server\n";
// The frame is expected on the same stream as the message after it: standard output for help and
// success, standard error for errors.
const std::string kFrame = "Varnel Conduva Component\nCopyright (C) Varnel. All rights reserved.\n\n";

// Both streams are compared in full, so an empty string demands silence on that stream. This is
// how the silent options are told from the loud ones, which share their exit codes.
struct ProgramCase {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
    std::string err;
};

TEST(CommandLineTest, MessagesAndExitCodesOfTheProgram)
{
    CVnTestBus bus(std::vector<std::string>{});  // private folders; no server gets started here
    // Help ends with 255 just like the errors and differs from them by writing to standard output.
    // The rows run in order against the same private folders, so each unregistration finds what an
    // earlier row registered or an already empty place.
    const ProgramCase cases[] = {
        {{}, 255, "",
         kFrame + " ERROR: Please specify either --configure, --register, --unregister or --embedding\n" + kUsage},
        {{"-h"}, 255, kFrame + kUsage, ""},
        {{"--reg"}, 255, "", kFrame + " ERROR: option '--reg' is ambiguous\n" + kUsage},
        {{"--help=1"}, 255, "", kFrame + " ERROR: option '--help' doesn't allow an argument\n" + kUsage},
        {{"-e", "stray"}, 255, "", kFrame + " ERROR: Unknown command line arguments provided\n" + kUsage},
        {{"-r"}, 0, kFrame + "Varnel Conduva COM registration succeeded.\n", ""},
        {{"/RegServer"}, 0, "", ""},
        {{"--unregister"}, 0, kFrame + "Varnel Conduva COM unregistration succeeded.\n", ""},
        {{"-UnregServer"}, 0, "", ""},
    };
    for (const ProgramCase& c : cases) {
        std::vector<std::string> argv{CVnTestBus::ServerExecutable()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const VnProcessResult result = VnRunProcess(argv);
        // The empty argument list needs its own label, since element 0 does not exist there.
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(result.exitCode, c.exitCode) << shown;
        EXPECT_EQ(result.out, c.out) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
    }
}

TEST(CommandLineTest, SystemErrorTexts)
{
    // ENOTDIR is 20, so the wrapped value is 0x80070014 and the text is the one for the errno
    // inside it.
    EXPECT_EQ(VnSystemErrorText(VnHrFromWin32(ENOTDIR)), "Not a directory");
    // E_UNEXPECTED is 0x8000FFFF and wraps no errno, so the fallback text appears. It prints the
    // code unsigned, as 2147549183; a signed conversion would give -2147418113.
    EXPECT_EQ(VnSystemErrorText(E_UNEXPECTED), "Unknown system error - 2147549183.");
}

}  // namespace
