// The file services of fs.h on Windows. Files are opened with every sharing
// mode, so that another open, a rename or a deletion of an open file works
// as it does on POSIX systems. Symbolic links and junctions (name-surrogate
// reparse points) are the "links" of this layer: lstat and listings report
// them and never follow them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/random.h"
#include "platform/fs.h"
#include "platform/win_util.h"

namespace mossdrop::platform {

using win::lastError;
using win::narrow;
using win::osError;
using win::widen;

namespace {

// File keeps the handle as an opaque NativeHandle; these two casts convert between it and HANDLE
// and neither opens nor closes anything.
HANDLE toHandle(File::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
File::NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<File::NativeHandle>(h); }

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume name at the start of path: "C:" or the
// "\\server\share" of a network path; 0 without one.
size_t volumeLength(std::string_view path) {
  // Any character before a colon counts as a drive letter, so C:\x and C:x both give 2.
  if (path.size() >= 2 && path[1] == ':') return 2;
  // A network path: for \\srv\share\dir the server ends at index 5 and the share at index 11,
  // which is returned; without a further separator the whole path is the volume.
  if (path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// True for reparse points that stand for another path (symbolic links and
// junctions); other reparse points (cloud placeholders, deduplicated files)
// are the files they hold.
bool isLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

// 100-nanosecond intervals since 1601 to nanoseconds since 1970.
int64_t unixNanos(const FILETIME& ft) {
  // The two 32-bit halves form the tick count; one second past the Unix epoch is the constant plus
  // 10,000,000 ticks, which gives 1,000,000,000 ns.
  int64_t ticks = static_cast<int64_t>(ULARGE_INTEGER{{ft.dwLowDateTime, ft.dwHighDateTime}}.QuadPart);
  return (ticks - 116444736000000000LL) * 100;
}

// Shared by stat, lstat and File::info. The type is chosen in order: a link tag first, so a
// junction, which also carries the directory attribute, reports symlink; then directory; then
// regular for a disk file; anything else keeps FileInfo's default type.
Result<FileInfo> infoOf(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(h, &bh)) return fail(lastError("stat", path));
  FileInfo info;
  bool link = false;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // If the tag cannot be read, the entry is typed by its other attributes as though it were no
    // link.
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) link = isLinkTag(tag.ReparseTag);
  }
  if (link) {
    info.type = FileType::symlink;
  } else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::directory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    info.type = FileType::regular;
  }
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  info.modTimeNs = unixNanos(bh.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  // Change time is set only when the basic information can be read; otherwise it keeps its
  // default.
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    FILETIME changed{static_cast<DWORD>(basic.ChangeTime.LowPart), static_cast<DWORD>(basic.ChangeTime.HighPart)};
    info.changeTimeNs = unixNanos(changed);
  }
  // The volume serial number and 64-bit file index stand as device and inode, the identity pair a
  // FileInfo carries.
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  bool readOnly = bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  // Permission bits are made up from the attributes: 0755 for folders, 0444 for read-only files,
  // 0644 otherwise.
  info.mode = info.isDir() ? 0755 : (readOnly ? 0444 : 0644);
  return info;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openHandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  // Every handle shares read, write and delete access, with default security and no template file.
  return ::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

Result<FileInfo> statWith(const std::string& path, DWORD flags, std::string_view op) {
  // Reading attributes needs no data access, and backup semantics is what lets a folder be opened;
  // flags adds the no-follow flag for lstat.
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError(op, path));
  auto info = infoOf(h, path);
  ::CloseHandle(h);
  if (!info) return fail(info.error());
  return info;
}

// The attribute of a file created with mode: read-only without owner write.
DWORD createAttributes(uint32_t mode) {
  // Only the owner write bit counts: 0644 gives a normal file, 0444 or 0400 a read-only one.
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

Result<File> openWith(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = openHandle(path, access, disposition, flags);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  // The File owns the handle from here on and keeps path for its error messages.
  return File(fromHandle(h), path);
}

Status setReadOnly(HANDLE h, bool readOnly, std::string_view path) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return fail(lastError("chmod", path));
  // Read-only is cleared and then set again only if asked, so every other attribute is kept.
  DWORD attrs = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (readOnly) attrs |= FILE_ATTRIBUTE_READONLY;
  // A zero attribute word would leave the attributes as they are, so a file left with none is
  // given FILE_ATTRIBUTE_NORMAL to clear read-only.
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == basic.FileAttributes) return {};
  basic.FileAttributes = attrs;
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
      basic.ChangeTime.QuadPart = 0;  // unchanged
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return fail(lastError("chmod", path));
  return {};
}

Result<size_t> readWith(HANDLE h, std::span<char> buf, OVERLAPPED* at, const std::string& path) {
  DWORD n = 0;
  // One call asks for at most 1 GiB, which fits the DWORD count; a larger buffer gets a short
  // read.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(h, buf.data(), want, &n, at)) {
    DWORD code = ::GetLastError();
    // End of file reported as an error, as a positioned read past the end does, and a closed pipe
    // both come back as zero bytes read.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return fail(osError(code, "read", path));
  }
  return static_cast<size_t>(n);
}

// Path segments after the volume name (both separators), empty ones left out.
std::vector<std::string_view> segments(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Compared as UTF-16 ordinal text with case ignored, without any locale rules.
  std::wstring wa = widen(a), wb = widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

// "\\?\C:\x" to "C:\x" and "\\?\UNC\server\share" to "\\server\share".
std::string withoutLongPrefix(std::string path) {
  // Dropping seven characters of \\?\UNC\srv\s leaves \srv\s, and one more backslash in front
  // restores \\srv\s.
  if (path.starts_with("\\\\?\\UNC\\")) return "\\" + path.substr(7);
  if (path.starts_with("\\\\?\\")) return path.substr(4);
  return path;
}

}  // namespace

// The no-follow flag opens a link itself, so it reports as symlink; stat opens what the link
// points to.
Result<FileInfo> lstat(const std::string& path) { return statWith(path, FILE_FLAG_OPEN_REPARSE_POINT, "lstat"); }

Result<FileInfo> stat(const std::string& path) { return statWith(path, 0, "stat"); }

// The moved-from File is left holding kNoHandle so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the other's is taken; the self-check keeps a
    // self-move from closing its own handle.
    if (handle_ != kNoHandle) ::CloseHandle(toHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) ::CloseHandle(toHandle(handle_));
}

// Without an OVERLAPPED the read starts at the handle's current position.
Result<size_t> File::read(std::span<char> buf) { return readWith(toHandle(handle_), buf, nullptr, path_); }

Result<size_t> File::readAt(std::span<char> buf, int64_t offset) {
  OVERLAPPED at{};
  // The 64-bit offset is split into the low and high 32-bit halves of the OVERLAPPED, which
  // positions this one read.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return readWith(toHandle(handle_), buf, &at, path_);
}

Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // Writes in chunks of at most 1 GiB and drops what each call reports written until nothing is
    // left.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(toHandle(handle_), data.data(), want, &n, nullptr)) return fail(lastError("write", path_));
    data.remove_prefix(n);
  }
  return {};
}

Result<FileInfo> File::info() const { return infoOf(toHandle(handle_), path_); }

Status File::truncate(int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  // Sets the end of file to size, which can shorten or lengthen the file.
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(toHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return fail(lastError("truncate", path_));
  }
  return {};
}

// As with creation, only the owner write bit decides: a mode without it sets read-only.
Status File::setMode(uint32_t mode) { return setReadOnly(toHandle(handle_), (mode & 0200) == 0, path_); }

Status File::syncData() {
  if (!::FlushFileBuffers(toHandle(handle_))) return fail(lastError("fdatasync", path_));
  return {};
}

// Windows' cache manager writes files behind by itself.
void File::writeBehind(int64_t, int64_t) {}

Status syncFileSystem(const std::string& path) {
  // A whole volume is flushed through a handle of the volume, which only an
  // administrator may open for writing; without one, the files that were
  // flushed one by one (syncData) are what is on stable storage.
  std::string full = path;
  // A relative path is made absolute so its drive can be found; if that fails the path is used as
  // given.
  if (auto abs = absolutePath(path)) full = *abs;
  size_t vol = volumeLength(full);
  // Only a drive-letter volume is flushed: for C:\data the handle opened is \\.\C:, while network
  // paths and paths without a volume succeed without flushing.
  if (vol != 2) return {};
  HANDLE h = openHandle("\\\\.\\" + full.substr(0, 2), GENERIC_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PRIVILEGE_NOT_HELD || code == ERROR_FILE_NOT_FOUND ||
        code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED) {
      return {};
    }
    return fail(osError(code, "syncfs", path));
  }
  BOOL flushed = ::FlushFileBuffers(h);
  // The error is read before CloseHandle, which could replace it.
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  // Refusals to flush the volume count as success, like refusals to open it.
  if (!flushed && code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED) {
    return fail(osError(code, "syncfs", path));
  }
  return {};
}

Status File::close() {
  if (handle_ == kNoHandle) return {};
  HANDLE h = toHandle(handle_);
  // The handle is forgotten before CloseHandle so that a failed close is never retried by a second
  // close or the destructor.
  handle_ = kNoHandle;
  if (!::CloseHandle(h)) return fail(lastError("close", path_));
  return {};
}

Result<File> openRead(const std::string& path) {
  // Backup semantics lets a folder be opened for reading too.
  return openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

Result<File> openReadNoFollow(const std::string& path) {
  auto file = openWith(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return file;
  auto info = file->info();
  if (!info) return fail(info.error());
  // The no-follow open lands on a link itself, which is refused, while a regular file or folder is
  // returned open.
  if (info->isSymlink()) return fail(osError(ERROR_STOPPED_ON_SYMLINK, "open", path));
  return file;
}

Result<File> createExclusive(const std::string& path, uint32_t mode) {
  // CREATE_NEW fails when anything already has the name, which reports as the exist condition.
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, createAttributes(mode));
}

Result<File> openAppend(const std::string& path, uint32_t mode) {
  // Append-data access without plain write access makes every write land at the end; OPEN_ALWAYS
  // creates the file when it is missing.
  return openWith(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS,
                  createAttributes(mode));
}

// Windows keeps one read-only attribute instead of permission bits.
uint32_t newFileMode() { return 0644; }

Status setMode(const std::string& path, uint32_t mode) {
  // Opened without following so that a link is refused instead of changing its target; the handle
  // is what setReadOnly works on.
  auto file = openWith(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->isSymlink()) return fail(osError(ERROR_STOPPED_ON_SYMLINK, "chmod", path));
  if (auto st = file->setMode(mode); !st) return st;
  // Returns close's status so that a failed close is reported.
  return file->close();
}

// A rename with POSIX semantics (Windows 10 1809 and later, NTFS): it
// replaces a file that others hold open, whose readers go on reading the old
// data. False with the error where the system or file system has none.
bool renamePosix(const std::string& from, const std::wstring& to, DWORD& error) {
  // Delete access is what a rename through a handle needs; a source that is a link is renamed
  // itself.
  HANDLE h = openHandle(from, DELETE | SYNCHRONIZE, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  // FILE_RENAME_INFO with its flags word in place of ReplaceIfExists
  // (FileRenameInfoEx, which older headers do not name).
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  // Room for the structure plus the name in bytes; the vector is zero-filled, so the structure's
  // one built-in name character, left over, ends the name with a zero.
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(info, &flags, sizeof flags);
  // The name length is in bytes, not characters.
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), info->FileNameLength);
  BOOL ok = ::SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  error = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(h);
  return ok;
}

Status renameReplace(const std::string& from, const std::string& to) {
  std::wstring wto = widen(to);
  DWORD error = ERROR_SUCCESS;
  if (renamePosix(from, wto, error)) return {};
  // Only errors meaning the system or file system lacks this rename fall back to MoveFileExW; any
  // other error, such as access denied, is reported with both paths.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
    return fail(osError(error, "rename", from + " " + to));
  }
  if (!::MoveFileExW(widen(from).c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(lastError("rename", from + " " + to));
  }
  return {};
}

// The mode is ignored; the folder gets default security.
Status makeDir(const std::string& path, uint32_t) {
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) return fail(lastError("mkdir", path));
  return {};
}

// An existing folder counts as success and an existing non-folder fails with ERROR_DIRECTORY.
// Parents are made first, recursion stopping at a root, whose parent is itself, or at the dot of a
// relative path: C:\a\b checks C:\, then makes C:\a and C:\a\b.
Status makeDirAll(const std::string& path, uint32_t mode) {
  if (auto info = stat(path)) {
    if (info->isDir()) return {};
    return fail(osError(ERROR_DIRECTORY, "mkdir", path));
  }
  std::string parent = parentPath(path);
  if (parent != cleanPath(path) && parent != ".") {
    if (auto st = makeDirAll(parent, mode); !st) return st;
  }
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    // Lost a race with another creator: fine when a folder is there now.
    if (auto info = lstat(path); info && info->isDir()) return {};
    return fail(osError(code, "mkdir", path));
  }
  return {};
}

Status removeFile(const std::string& path) {
  std::wstring wide = widen(path);
  if (::DeleteFileW(wide.c_str())) return {};
  DWORD code = ::GetLastError();
  // A read-only file goes too, as an unlink on POSIX systems removes a file
  // whatever its permission bits.
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  // Retried only when the denial comes with the read-only attribute on a non-folder; if the second
  // delete also fails, the attribute is put back.
  if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (::DeleteFileW(wide.c_str())) return {};
    code = ::GetLastError();
    ::SetFileAttributesW(wide.c_str(), attrs);
  }
  return fail(osError(code, "remove", path));
}

Status removeDir(const std::string& path) {
  if (!::RemoveDirectoryW(widen(path).c_str())) return fail(lastError("remove", path));
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = widen(path);
  // C:\dir becomes the pattern C:\dir\*, matching every entry.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  // Basic information leaves out short names, and large fetch asks the system for bigger batches.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // No entry at all (not even "." and "..", as at a drive's root).
    if (code == ERROR_FILE_NOT_FOUND) {
      // Only an existing folder gives an empty list; any other path reports the error.
      if (auto info = stat(path); info && info->isDir()) return entries;
    }
    return fail(osError(code, "open", path));
  }
  do {
    std::wstring_view name = data.cFileName;
    // continue in a do-while goes to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") continue;
    DirEntry entry{narrow(name), FileType::regular};
    // For a reparse point dwReserved0 holds the tag; links are checked before folders, so a
    // junction lists as symlink, as infoOf reports it.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(data.dwReserved0)) {
      entry.type = FileType::symlink;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.type = FileType::directory;
    }
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  DWORD code = ::GetLastError();
  ::FindClose(find);
  // The loop ends when FindNextFileW fails; only running out of entries is a normal end.
  if (code != ERROR_NO_MORE_FILES) return fail(osError(code, "readdirent", path));
  return entries;
}

Result<std::vector<DirEntryInfo>> listDirInfo(const std::string& path) {
  auto names = listDir(path);
  if (!names) return fail(names.error());
  std::vector<DirEntryInfo> entries;
  entries.reserve(names->size());
  for (DirEntry& entry : *names) {
    // Each entry is examined with lstat; one removed between listing and lstat is left out instead
    // of failing the listing.
    auto info = lstat(joinPath(path, entry.name));
    if (!info) {
      if (isNotExist(info.error())) continue;
      return fail(info.error());
    }
    entries.push_back(DirEntryInfo{std::move(entry.name), std::move(*info)});
  }
  return entries;
}

Result<std::string> absolutePath(const std::string& path) {
  // An absolute path is only cleaned, not resolved against the current folder.
  if (isAbsolute(path)) return cleanPath(path);
  std::wstring wide = widen(path.empty() ? "." : path);
  // Asked with no buffer, the call returns the length needed including the terminating zero; the
  // second call returns the length without it, which the resize keeps. An empty path is resolved
  // as the current folder.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(lastError("getwd", path));
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0) return fail(lastError("getwd", path));
  out.resize(n);
  return cleanPath(narrow(out));
}

Result<std::string> resolveLinks(const std::string& path) {
  // Opened following links, so the final path is that of the target.
  HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("realpath", path));
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  // When MAX_PATH is too small, the call returns the size needed including the terminator, and the
  // buffer grows past it for one retry.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  // Zero, or a size still too large after the retry, is a failure.
  if (n == 0 || n >= out.size()) return fail(osError(code, "realpath", path));
  out.resize(n);
  // Any long-path prefix is stripped.
  return withoutLongPrefix(narrow(out));
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small the name is cut off and the call returns the buffer size, so n
    // equal to the size doubles the buffer and tries again; failure gives an empty string.
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return withoutLongPrefix(narrow(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

bool isAbsolute(std::string_view path) {
  size_t vol = volumeLength(path);
  // C:x is relative to that drive's current folder and \x to the current drive, so neither is
  // absolute; C:\x and any network path are.
  if (vol == 0) return false;
  if (vol > 2) return true;  // a network path
  return path.size() > 2 && isSep(path[2]);
}

// Separators become backslashes, dot segments go and .. removes the segment before it:
// C:/a/./b/../c/ becomes C:\a\c. An empty result is a dot, so an empty path gives . and C: gives
// C:.
std::string cleanPath(std::string_view path) {
  size_t vol = volumeLength(path);
  std::string out(path.substr(0, vol));
  std::replace(out.begin(), out.end(), '/', '\\');
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  for (std::string_view seg : segments(rest)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // .. beyond a root is dropped, C:\..\x giving C:\x, but kept when nothing is left to remove
      // in a relative path, a\..\.. giving ..
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.size() == vol && !rooted) out += '.';
  return out;
}

// C:\a\b gives C:\a, C:\a gives the root C:\, a gives . and C:a gives C:. with the volume kept.
std::string parentPath(std::string_view path) {
  std::string clean = cleanPath(path);
  size_t vol = volumeLength(clean);
  size_t slash = clean.rfind('\\');
  if (slash == std::string::npos || slash < vol) return vol > 0 ? clean.substr(0, vol) + "." : ".";
  if (slash == vol) return clean.substr(0, vol + 1);
  return clean.substr(0, slash);
}

// Volumes must match ignoring case and both paths must be rooted or both not; after the common
// prefix, each further base segment becomes .. and the rest of the target follows: base C:\a\b and
// target C:\a\c\d give ..\c\d.
Result<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  auto failure = [&] { return fail("Rel: can't make " + t + " relative to " + b); };
  size_t bv = volumeLength(b), tv = volumeLength(t);
  if (!equalFold(std::string_view(b).substr(0, bv), std::string_view(t).substr(0, tv))) return failure();
  std::string_view brest = std::string_view(b).substr(bv), trest = std::string_view(t).substr(tv);
  bool brooted = !brest.empty() && brest[0] == '\\', trooted = !trest.empty() && trest[0] == '\\';
  if (brooted != trooted) return failure();
  auto bs = segments(brest), ts = segments(trest);
  // A cleaned path that is only . yields one . segment, removed here so it counts as no segment.
  std::erase(bs, "."), std::erase(ts, ".");
  size_t common = 0;
  while (common < bs.size() && common < ts.size() && equalFold(bs[common], ts[common])) ++common;
  for (size_t k = common; k < bs.size(); ++k) {
    // A .. left in the base cannot be climbed out of by another .., so no relative path exists.
    if (bs[k] == "..") return failure();
  }
  std::string out;
  for (size_t k = common; k < bs.size(); ++k) out += out.empty() ? ".." : "\\..";
  for (size_t k = common; k < ts.size(); ++k) {
    if (!out.empty()) out += '\\';
    out += ts[k];
  }
  return out.empty() ? "." : out;
}

bool sameNameOnDisk(std::string_view name, std::string_view ascii, bool prefix) {
  std::wstring wname = widen(name), wascii = widen(ascii);
  // With prefix, name is cut to the length of ascii in UTF-16 units and compared ignoring case:
  // name Desktop.ini with ascii desktop gives true.
  if (prefix) {
    if (wname.size() < wascii.size()) return false;
    wname.resize(wascii.size());
  }
  return ::CompareStringOrdinal(wname.data(), static_cast<int>(wname.size()), wascii.data(),
                                static_cast<int>(wascii.size()), TRUE) == CSTR_EQUAL;
}

Result<std::string> longFileName(const std::string& path) {
  WIN32_FIND_DATAW data;
  // FindFirstFile answers with the entry's long name whichever name it was
  // asked by; a path without wildcards matches that one entry.
  HANDLE find = ::FindFirstFileExW(widen(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return fail(lastError("lstat", path));
  ::FindClose(find);
  // Only the final name of the entry is returned, not the path it was asked by.
  return narrow(data.cFileName);
}

// Windows sets no limit of open handles below what memory allows.
void raiseOpenFileLimit() {}

}  // namespace mossdrop::platform
