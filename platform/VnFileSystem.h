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

// Writes `bytes` to a temporary file next to `path` and renames it into place, so readers see
// either the old or the new file. An existing file keeps its permission bits; a new one gets
// `newFileMode`. A symbolic link at `path` is followed (the file it names is replaced). When the
// folder takes no new files but the file itself is writable, the file is overwritten in place.
// Sets errno and returns false on failure.
bool VnReplaceFile(std::string_view path, std::string_view bytes, unsigned newFileMode = 0644);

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
    int Release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor now.
    void Reset();

private:
    int m_fd = -1;
};
