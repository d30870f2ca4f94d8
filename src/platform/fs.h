// The platform layer: every operating-system call on files goes through
// here, so that another platform is a matter of one more implementation file.
// Errors carry the system's error code and read "op path: reason"; callers
// test them with portable conditions (isNotExist, is(err, std::errc::...)).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mossdrop::platform {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  int64_t size = 0;
  int64_t modTimeNs = 0;  // nanoseconds since 1970-01-01 UTC
  // When the file's content or metadata last changed, in the same unit; a
  // program can set the modification time back, never this.
  int64_t changeTimeNs = 0;
  uint64_t device = 0;    // file identity: device + inode (on Windows the
  uint64_t inode = 0;     // volume serial number and the file index)
  uint32_t mode = 0;

  bool isRegular() const { return type == FileType::regular; }
  bool isDir() const { return type == FileType::directory; }
  bool isSymlink() const { return type == FileType::symlink; }
};

// Same file identity (device and inode).
inline bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// File information without following a final symbolic link.
Result<FileInfo> lstat(const std::string& path);
// File information following links.
Result<FileInfo> stat(const std::string& path);

// An open file; closed on destruction (errors of that close are ignored:
// call close() where they matter).
class File {
 public:
  // The system's handle of an open file: a file descriptor on POSIX
  // systems, a HANDLE's value on Windows (INVALID_HANDLE_VALUE is -1).
#ifdef _WIN32
  using NativeHandle = intptr_t;
#else
  using NativeHandle = int;
#endif
  static constexpr NativeHandle kNoHandle = -1;

  File() = default;
  // Takes over handle, open on the file at path. The open functions below
  // make files; nothing outside the platform layer holds a raw handle.
  File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return handle_ != kNoHandle; }
  // The handle, for the platform layer's own system calls (such as sending
  // the file to a socket). It stays owned by this File.
  NativeHandle nativeHandle() const { return handle_; }
  const std::string& path() const { return path_; }

  // Reads up to buf.size() bytes; 0 at the end of the file.
  Result<size_t> read(std::span<char> buf);
  Result<size_t> readAt(std::span<char> buf, int64_t offset);
  Status writeAll(std::string_view data);
  Result<FileInfo> info() const;
  // Cuts the file to size bytes.
  Status truncate(int64_t size);
  // Sets the permission bits.
  Status setMode(uint32_t mode);
  // Waits until the file's data is on stable storage.
  Status syncData();
  // For a file written from its start in order: starts sending the bytes
  // [offset, offset + length) to disk, and lets the page cache drop what lies
  // more than 8 MiB before offset once it is there (waiting for that). A
  // long write then cycles through a few pieces of memory instead of filling
  // it with dirty pages, and a later flush finds little left to write. A
  // hint: failures show in a later flush. Does nothing where the system
  // offers no such control.
  void writeBehind(int64_t offset, int64_t length);
  Status close();

 private:
  NativeHandle handle_ = kNoHandle;
  std::string path_;
};

Result<File> openRead(const std::string& path);
// Everything from the file's current position to its end.
Result<std::string> readAll(File& file);
// Opens for reading without following a final symbolic link (a link there
// fails; see isLinkRefused) and without waiting for a writer when a pipe
// stands there. Compare the opened file's info() with what was examined to
// be sure it is the same file.
Result<File> openReadNoFollow(const std::string& path);
// True when an open failed because the path named a symbolic link.
bool isLinkRefused(const Error& err);
// Opens for reading the file that examined describes (what lstat of path
// found): as openReadNoFollow does, and only when the opened file is that
// very file. When path was replaced since it was examined, by a link or by
// another file, the open fails as if the file had gone (isNotExist).
// The info is the opened file's own, which may be newer than examined.
struct ExaminedFile {
  File file;
  FileInfo info;
};
Result<ExaminedFile> openExamined(const std::string& path, const FileInfo& examined);
// Creates a new file; fails with EEXIST when the name is taken.
Result<File> createExclusive(const std::string& path, uint32_t mode);
// Opens for appending, creating the file when missing.
Result<File> openAppend(const std::string& path, uint32_t mode);

// The prefix of every temporary file the system writes.
inline constexpr std::string_view kPartPrefix = ".mossdrop-part-";

// A temporary file in dir named kPartPrefix + a random unsigned 32-bit
// number, created exclusively with mode 0600 (a fresh number is drawn while
// the name is taken).
struct TempFile {
  File file;
  std::string path;
};
Result<TempFile> createTempFile(const std::string& dir);

// The permission bits a new file gets under the process's file-creation
// mask (0644 with the usual mask). Files put in place for people get them;
// temporary files and the state folder's files stay 0600.
uint32_t newFileMode();
// Sets the permission bits of the file at path; a symbolic link there is
// not followed (an error).
Status setMode(const std::string& path, uint32_t mode);

// Waits until everything written to the file system that holds path (data
// and metadata of every file on it) is on stable storage.
Status syncFileSystem(const std::string& path);

// Moves from onto to, replacing a file at to.
Status renameReplace(const std::string& from, const std::string& to);
// True when a rename failed because from and to lie on different file
// systems (or mounts): the data has to be copied instead.
bool isCrossDevice(const Error& err);
// Creates one folder; an existing entry is an error (isExist).
Status makeDir(const std::string& path, uint32_t mode);
// Creates a folder and its missing parents; an existing folder is fine.
Status makeDirAll(const std::string& path, uint32_t mode);
Status removeFile(const std::string& path);
// Removes an empty folder.
Status removeDir(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type = FileType::other;  // of the entry itself, links not followed
};
// The entries of a folder in no particular order, without "." and "..".
Result<std::vector<DirEntry>> listDir(const std::string& path);
struct DirEntryInfo {
  std::string name;
  FileInfo info;  // what lstat finds: links not followed
};
// The same with each entry examined as lstat does, through the open folder
// where the system allows (no path lookup per entry). An entry removed
// between listing and examining is left out.
Result<std::vector<DirEntryInfo>> listDirInfo(const std::string& path);

// The path made absolute against the working directory and cleaned.
Result<std::string> absolutePath(const std::string& path);
// The path with every symbolic link resolved.
Result<std::string> resolveLinks(const std::string& path);
// The running program's executable, or "" when it cannot be found.
std::string executablePath();

// Lexical cleaning with native separators: repeated separators collapse,
// "." segments go, ".." resolves against the preceding segment (and is
// dropped at the root of an absolute path). An empty relative result is ".".
std::string cleanPath(std::string_view path);
// a and b joined by one separator, then cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The folder part of a path (cleaned); "." for a bare name.
std::string parentPath(std::string_view path);
bool isAbsolute(std::string_view path);
// The lexical path of target relative to base (both absolute and clean), or
// an error when there is none.
Result<std::string> relativePath(std::string_view base, std::string_view target);

// True when the file system takes name for the same name as ascii (or, with
// prefix set, for a name that begins with it): on Windows by the system's own
// case-insensitive comparison of names, which upper-cases with the file
// system's table; elsewhere byte for byte.
bool sameNameOnDisk(std::string_view name, std::string_view ascii, bool prefix);
// The name that the file system keeps for the final component of path, an
// existing entry: on Windows the long name of an 8.3 short name (MOSSDR~1),
// elsewhere the final component as given.
Result<std::string> longFileName(const std::string& path);

// Raises the limit of open files to the hard maximum, so that thousands of
// idle connections fit.
void raiseOpenFileLimit();

}  // namespace mossdrop::platform
