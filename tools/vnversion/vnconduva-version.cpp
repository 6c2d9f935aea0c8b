// Asks the VnConduva server (started by the session bus when needed) for its version.
#include "client/VnConduvaClient.h"
#include "tools/common/VnServerReach.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage: vnconduva-version [-h|--help] [-V|--version]\n"
    "Activates the VnConduva server on the session bus and prints the version it reports.\n"
    "  -V, --version   the tool's own version, without asking the server\n"
    "  -h, --help      this text\n";

}  // namespace

// Exit status: 0 when a version or the help was printed, 1 when the server can't be reached or
// gives no usable version, 2 for a bad command line. Results go to stdout and errors to stderr, so
// a script can capture the version alone.
int main(int argc, char** argv)
{
    // Handled before the client is created, so help and the tool's own version work even when no
    // server can be reached.
    if (argc > 1) {
        const char* option = argv[1];
        // An option counts only as the sole argument: "-h x" has argc 3 and ends with status 2.
        if (argc == 2 && (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argc == 2 && (std::strcmp(option, "-V") == 0 || std::strcmp(option, "--version") == 0)) {
            std::printf("vnconduva-version %s\n", VN_VERSION);
            return 0;
        }
        std::fprintf(stderr, "vnconduva-version: unknown argument '%s'\n%s", option, kUsage);
        return 2;
    }
    CVnConduvaClient access;
    HRESULT hr = CVnConduvaClient::Create(access);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vnconduva-version: the server can't be reached: %s (0x%08X)\n",
                     VnTool::DescribeUnreachableServer().c_str(), static_cast<unsigned>(hr));
        return 1;
    }
    VnVariant version;
    hr = access.GetInfo(std::string("Version"), version);
    // Null, not an exception, if the variant holds another type; otherwise it points into version.
    const std::string* text = std::get_if<std::string>(&version);
    if (FAILED(hr) || text == nullptr) {
        std::fprintf(stderr, "vnconduva-version: the server did not tell its version (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}
