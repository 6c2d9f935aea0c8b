// Files and folders as the data files name them: `\` and `/` both separate path components.
#pragma once

#include <string>
#include <string_view>
#include <utility>

// The path with every `\` turned into `/`.
std::string VnNativePath(std::string_view path);

// Whether anything (file, folder, device...) exists at the path; symbolic links are followed.
bool VnPathExists(std::string_view path);
bool VnFileExists(std::string_view path);    // a regular file
bool VnFolderExists(std::string_view path);  // a folder

// Creates the folder and every missing level above it (mode & ~umask); true when the folder
// exists afterwards.
bool VnCreateFolder(std::string_view path, unsigned mode = 0777);

// Joins two path parts with one `/` (no separator doubled; an empty part adds nothing).
std::string VnJoinPath(std::string_view first, std::string_view second);

// The file a path finally names after following symbolic links; a link to a file that doesn't
// exist yet names the file to create. A path that is no link stays as it is.
std::string VnFinalTarget(std::string_view path);

// What VnReplaceFile does with the permission bits and with a file that is already there.
enum class VnReplace {
    KeepPermissions,  // an existing file keeps its bits, a new one gets the mode; when the folder
                      // takes no new files but the file is writable, it is overwritten in place
    SetPermissions,   // the file gets the mode whatever it had (private files)
    OnlyIfNew,        // as SetPermissions, but an existing file stays and EEXIST is reported
};

// The step at which VnReplaceFile failed, for callers that report them differently.
enum class VnReplaceStep { None, Create, Write, Rename };

// The one atomic write of a file. Writes `bytes` to a temporary file beside `path` (its name, a
// dot and six characters; locked while it is written), flushes it to disk and renames it into
// place, so readers see either the old or the new file in full. A symbolic link at `path` is
// followed (the file it names is replaced). Sets errno, and `failedStep` when given, and returns
// false on failure; no temporary file is left then.
bool VnReplaceFile(std::string_view path, std::string_view bytes, unsigned mode = 0644,
                   VnReplace how = VnReplace::KeepPermissions, VnReplaceStep* failedStep = nullptr);

// Flushes the folder that holds the file to disk, so that a rename into it survives a crash.
void VnSyncFolderOf(std::string_view path);

// Removes the temporary files of VnReplaceFile that an interrupted writer left beside `path`; a
// file that a writer still holds (locked) stays, as do names of any other form.
void VnRemoveStaleReplacements(std::string_view path);

// Writes all of `bytes` to the descriptor, again after an interruption; false (errno set) when a
// write fails.
bool VnWriteAll(int fd, std::string_view bytes);

// Closes a file descriptor on every path out; moving hands the descriptor on.
class CVnFileDescriptor {
public:
    CVnFileDescriptor() = default;
    explicit CVnFileDescriptor(int fd) : m_fd(fd) {}
    ~CVnFileDescriptor();
    CVnFileDescriptor(CVnFileDescriptor&& other) noexcept : m_fd(other.Release()) {}
    CVnFileDescriptor& operator=(CVnFileDescriptor&& other) noexcept;
    CVnFileDescriptor(const CVnFileDescriptor&) = delete;
    CVnFileDescriptor& operator=(const CVnFileDescriptor&) = delete;
    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // The descriptor, no longer closed here.
    int Release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor now.
    void Reset() noexcept;
    // Closes now; false (errno set) when close fails.
    bool Close() noexcept;

private:
    int m_fd = -1;
};
