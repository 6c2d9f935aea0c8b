/*
 * Writes and removes the per-user files through which the session bus finds and starts the server.
 * The helpers report each file step as an errno, 0 for success; Register and Unregister turn the
 * first failure into an HRESULT and stop there. Steps already done are not rolled back, so a
 * failed call can leave part of the files in place.
 */
#include "server/host/VnRegistration.h"

#include "server/idl/VnInterfaceCatalog.h"
#include "platform/VnDBusProtocol.h"
#include "platform/VnFileSystem.h"
#include "platform/VnGLibOwners.h"
#include "platform/VnSpecialFolders.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replaced atomically, so no reader sees half a file. 0 or the errno of the failure.
int WriteFileAtomically(const std::string& path, const std::string& content)
{
    if (VnReplaceFile(path, content, 0644))
        return 0;
    // A failure that left errno at 0 becomes EIO; as 0 it would be taken for success.
    return errno != 0 ? errno : EIO;
}

int MakeFolder(const std::string& path)
{
    return g_mkdir_with_parents(path.c_str(), 0755) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path)
{
    // A file that is already gone counts as removed, so unregistering twice succeeds.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

std::string ThisExecutable()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length. A
    // failure gives an empty path, which Register rejects.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string UserDataHome() { return VnGetSpecialFolder(VnFolder::LocalAppData); }

}  // namespace

// EACCES, 13, becomes 0x8007000D, the form that VnSystemErrorText turns back into the system's
// text.
HRESULT VnHResultFromErrno(int error) { return error == 0 ? S_OK : VnHrFromWin32(static_cast<std::uint32_t>(error)); }

CVnRegistration::CVnRegistration(std::string executablePath, std::string dataHome)
    : executablePath_(std::move(executablePath)), dataHome_(std::move(dataHome))
{
}

CVnRegistration CVnRegistration::ForThisProcess() { return CVnRegistration(ThisExecutable(), UserDataHome()); }

std::string CVnRegistration::ServiceFilePath() const
{
    return dataHome_ + "/dbus-1/services/" + VN_BUS_NAME + ".service";
}

std::string CVnRegistration::InterfaceFolder() const { return dataHome_ + "/dbus-1/interfaces"; }

std::string CVnRegistration::PluginFolder() const { return dataHome_ + "/Varnel/VnConduva/plugins"; }

// The bus splits Exec= like a shell; a path with other characters than these is quoted.
std::string CVnRegistration::ServiceFileText() const
{
    std::string program = executablePath_;
    if (program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") !=
        std::string::npos) {
        // /opt/my app/VnConduva becomes '/opt/my app/VnConduva'. The quoted text is copied into
        // program before its owner frees it at the end of the statement.
        program = VnGCharsPtr(g_shell_quote(program.c_str())).get();
    }
    return std::string("[D-BUS Service]\nName=") + VN_BUS_NAME + "\nExec=" + program + " --embedding\n";
}

HRESULT CVnRegistration::Register() const
{
    if (executablePath_.empty() || executablePath_[0] != '/')
        return E_UNEXPECTED;
    const std::string services = dataHome_ + "/dbus-1/services";
    if (int error = MakeFolder(services); error != 0)
        return VnHResultFromErrno(error);
    if (int error = WriteFileAtomically(ServiceFilePath(), ServiceFileText()); error != 0)
        return VnHResultFromErrno(error);
    if (int error = MakeFolder(InterfaceFolder()); error != 0)
        return VnHResultFromErrno(error);
    for (const VnInterfaceXml& file : VnInterfaceXmlFiles())
        if (int error = WriteFileAtomically(InterfaceFolder() + "/" + file.interfaceName + ".xml", file.xml); error != 0)
            return VnHResultFromErrno(error);
    return VnHResultFromErrno(MakeFolder(PluginFolder()));
}

HRESULT CVnRegistration::Unregister() const
{
    for (const VnInterfaceXml& file : VnInterfaceXmlFiles())
        if (int error = RemoveFile(InterfaceFolder() + "/" + file.interfaceName + ".xml"); error != 0)
            return VnHResultFromErrno(error);
    // The service file goes last: when an interface file can't be removed, the bus can still start
    // the server.
    return VnHResultFromErrno(RemoveFile(ServiceFilePath()));
}
