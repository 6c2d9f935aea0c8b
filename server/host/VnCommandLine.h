// The command line of VnConduva: short options of "hcrue" (groupable), long options with "--",
// "-" or "/" in front (case-insensitive, any unique prefix), "--" to end the options, and
// non-option tokens set aside. The first error stops the parse.
#pragma once

#include <string>
#include <vector>

// The job chosen on the command line (values 0 to 6).
enum class VnRegistrationMode {
    None = 0,
    Configure = 1,
    Register = 2,
    Unregister = 3,
    SilentRegister = 4,
    SilentUnregister = 5,
    Embedding = 6,
};

class CVnCommandLine {
public:
    static constexpr std::size_t kMaxTokens = 255;

    enum class Outcome {
        Job,              // carry out Mode()
        Help,             // show the usage message
        Error,            // show the usage message with ErrorText()
        StrayArguments,   // non-option tokens were given
    };

    // The arguments after the program path; only the first kMaxTokens are looked at.
    explicit CVnCommandLine(std::vector<std::string> arguments);

    Outcome Parse();
    VnRegistrationMode Mode() const { return mode_; }
    const std::string& ErrorText() const { return error_; }
    const std::vector<std::string>& NonOptions() const { return nonOptions_; }

private:
    enum class Step { Continue, Stop };

    Step ParseShortGroup(const std::string& letters);
    Step ParseLong(const std::string& prefix, const std::string& body, bool singlePrefix);
    Step Apply(char letter, const std::string& longName);
    Step Fail(int code, const std::string& option);

    std::vector<std::string> tokens_;
    VnRegistrationMode mode_ = VnRegistrationMode::None;
    Outcome outcome_ = Outcome::Job;
    std::string error_;
    std::vector<std::string> nonOptions_;
};
