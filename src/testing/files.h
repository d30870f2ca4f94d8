// Test support for real folders, the same on every system: a temporary
// folder removed at the end, small file helpers, modification times and
// permission bits, all built on std::filesystem and the platform layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace mossdrop::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  // A new, empty folder in the system's temporary folder, or in base when
  // given. A folder that cannot be made fails the current test.
  explicit TempDir(const std::string& base = fs::temp_directory_path().string());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // rel joined to the folder with the system's separators.
  std::string operator/(std::string_view rel) const { return platform::joinPath(path_, rel); }

 private:
  std::string path_;
};

// Writes content to path, creating the folders on the way; a failure fails
// the current test.
void writeFile(const std::string& path, std::string_view content);
// The whole content of the file at path ("" when it cannot be read).
std::string readFile(const std::string& path);

// Sets the modification time of the file at path to whole seconds since
// 1970-01-01 UTC.
void setModTime(const std::string& path, int64_t unixSeconds);

// The permission bits of the file at path.
unsigned modeOf(const std::string& path);
// The permission bits that a file created now in an ordinary way gets (the
// process's file-creation mask applied).
unsigned newFileModeHere();

// A writable folder on another file system than the system's temporary
// folder (/dev/shm is usually a tmpfs of its own), or "" when there is none.
std::string otherFileSystem();

// Makes a symbolic link at link to target (a link to a folder when dir is
// set); false where none can be made (under wine, which shows no links, and
// on Windows without the right to make them).
bool makeSymlink(const std::string& target, const std::string& link, bool dir = false);
inline constexpr const char* kNoSymlinks = "symbolic links cannot be made here";

// False where files have no POSIX permission bits (Windows keeps one
// read-only flag): assertions on modes hold only where this is true.
#ifdef _WIN32
inline constexpr bool kPermissionBits = false;
#else
inline constexpr bool kPermissionBits = true;
#endif

// The names in a folder that start with the temporary-file prefix.
std::vector<std::string> tempFilesIn(const std::string& dir);

}  // namespace mossdrop::testing
