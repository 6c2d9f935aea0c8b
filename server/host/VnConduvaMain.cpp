// Process entry of VnConduva.
#include "server/host/VnConduvaModule.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return CVnConduvaModule::Instance().Main(arguments);
}
