/*
 * Implements the platform file layer on POSIX with direct system calls, turning each failing
 * call's errno into an error that carries the operation and the path. Open descriptors live in
 * File objects, which close them on destruction or when another File is move-assigned over them.
 * Every open helper goes through openWith, which adds close-on-exec and retries opens interrupted
 * by signals. Both folder listings share one readdir loop that hands the open folder's descriptor
 * to a callback. Path cleaning is purely lexical on '/' separators, and the file-creation mask is
 * captured once at start-up for newFileMode.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "core/random.h"
#include "platform/fs.h"

namespace mossdrop::platform {

namespace {

// A failed call's errno as an error value.
Error osError(int code, std::string_view op, std::string_view path) {
  // system_category maps errno values onto std::errc conditions, which is what lets callers test
  // errors with is(err, std::errc::...).
  return systemError(std::error_code(code, std::system_category()), op, path);
}

// The file-creation mask, read once while the process starts: reading it
// means setting it, which must not race with threads that create files.
const mode_t processUmask = [] {
  // umask can only be read by setting it, so it is set to 0 and immediately put back. As a
  // namespace-scope initializer, this runs before main.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

FileInfo fromStat(const struct stat& st) {
  FileInfo info;
  // Devices, pipes, sockets and any other kinds stay FileType::other.
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::symlink;
  }
  info.size = st.st_size;
  // Seconds are multiplied by 10^9 and the nanoseconds added, so 1.5 s after the epoch becomes
  // 1,500,000,000. An int64 holds about 292 years on either side of 1970.
  info.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.changeTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  info.mode = st.st_mode & 07777;
  return info;
}

Result<File> openWith(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from passing into programs this process starts. An open
    // interrupted by a signal (EINTR) is retried.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError(errno, "open", path));
  return File(fd, path);
}

}  // namespace

Result<FileInfo> lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(osError(errno, "lstat", path));
  return fromStat(st);
}

Result<FileInfo> stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(osError(errno, "stat", path));
  return fromStat(st);
}

// The moved-from File is left holding kNoHandle, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor being replaced is closed and any error from that close is ignored, as in the
    // destructor.
    if (handle_ != kNoHandle) ::close(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

File::~File() {
  if (handle_ != kNoHandle) ::close(handle_);
}

Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(handle_, buf.data(), buf.size());
    // A return of 0 means end of file. A short count is not an error; the caller reads again for
    // more.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError(errno, "read", path_));
  }
}

Result<size_t> File::readAt(std::span<char> buf, int64_t offset) {
  for (;;) {
    // pread does not move the file position, so readAt calls do not disturb the position that
    // read() uses.
    ssize_t n = ::pread(handle_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError(errno, "read", path_));
  }
}

Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than it was offered; the loop sends the remainder until all of
    // the data is written.
    ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, "write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<FileInfo> File::info() const {
  struct stat st;
  // fstat examines the open file itself, not whatever the path happens to name now.
  if (::fstat(handle_, &st) != 0) return fail(osError(errno, "stat", path_));
  return fromStat(st);
}

Status File::truncate(int64_t size) {
  for (;;) {
    if (::ftruncate(handle_, size) == 0) return {};
    if (errno != EINTR) return fail(osError(errno, "truncate", path_));
  }
}

Status File::setMode(uint32_t mode) {
  if (::fchmod(handle_, static_cast<mode_t>(mode)) != 0) return fail(osError(errno, "chmod", path_));
  return {};
}

Status File::syncData() {
  // fdatasync flushes the data and the metadata needed to read it back, such as the size, but may
  // skip timestamps.
  if (::fdatasync(handle_) != 0) return fail(osError(errno, "fdatasync", path_));
  return {};
}

void File::writeBehind(int64_t offset, int64_t length) {
#ifdef __linux__
  // The last pieces stay: the disk has until then to take them.
  constexpr int64_t kLag = 8 << 20;
  (void)::sync_file_range(handle_, offset, length, SYNC_FILE_RANGE_WRITE);
  // Example: an offset of 20 MiB gives settled = 12 MiB, so bytes [0, 12 MiB) are written, waited
  // for, and then dropped from the page cache. Offsets up to 8 MiB start the write and wait for
  // nothing.
  if (int64_t settled = offset - kLag; settled > 0) {
    (void)::sync_file_range(handle_, 0, settled,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(handle_, 0, settled, POSIX_FADV_DONTNEED);
  }
#else
  (void)offset;
  (void)length;
#endif
}

Status syncFileSystem(const std::string& path) {
  // O_DIRECTORY makes the open fail unless path is a folder. syncfs then flushes the whole file
  // system that holds it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return fail(osError(errno, "open", path));
  int rc = ::syncfs(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(osError(err, "syncfs", path));
  return {};
}

Status File::close() {
  if (handle_ == kNoHandle) return {};
  int fd = handle_;
  // The handle is cleared before closing, so a failed close is never followed by a second close in
  // the destructor. An interrupted close is not retried and counts as success, because the
  // descriptor may already be freed and reused.
  handle_ = kNoHandle;
  if (::close(fd) != 0 && errno != EINTR) return fail(osError(errno, "close", path_));
  return {};
}

Result<File> openRead(const std::string& path) { return openWith(path, O_RDONLY, 0); }

Result<File> openReadNoFollow(const std::string& path) {
  // O_NOFOLLOW makes a final link fail with ELOOP, which isLinkRefused checks for. O_NONBLOCK lets
  // an open of a FIFO with no writer return at once instead of waiting.
  return openWith(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Result<File> createExclusive(const std::string& path, uint32_t mode) {
  // O_CREAT with O_EXCL fails with EEXIST when anything at all exists at path, including a
  // dangling link.
  return openWith(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Result<File> openAppend(const std::string& path, uint32_t mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

// Example: a mask of 022 gives 0666 & ~022 = 0644, and a mask of 077 gives 0600.
uint32_t newFileMode() { return 0666 & ~static_cast<uint32_t>(processUmask); }

Status setMode(const std::string& path, uint32_t mode) {
  // The mode is changed through a descriptor opened without following links, so a link at path
  // makes the call fail instead of redirecting the change.
  auto file = openReadNoFollow(path);
  if (!file) return fail(file.error());
  if (auto st = file->setMode(mode); !st) return st;
  // close's status is returned so that the caller sees a failing close.
  return file->close();
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Both paths go into the error, separated by a space.
    return fail(osError(errno, "rename", from + " " + to));
  }
  return {};
}

Status makeDir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return fail(osError(errno, "mkdir", path));
  return {};
}

Status makeDirAll(const std::string& path, uint32_t mode) {
  // stat follows links, so a link that leads to a folder counts as an existing folder.
  if (auto info = stat(path)) {
    if (info->isDir()) return {};
    return fail(osError(ENOTDIR, "mkdir", path));
  }
  std::string parent = parentPath(path);
  // The recursion stops at "/", at "." for a relative path, and where the parent equals the path
  // itself.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = makeDirAll(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Lost a race with another creator: fine when a folder is there now.
    if (auto info = lstat(path); info && info->isDir()) return {};
    return fail(osError(code, "mkdir", path));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(osError(errno, "remove", path));
  return {};
}

Status removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(osError(errno, "remove", path));
  return {};
}

namespace {

// Calls visit(the folder's descriptor, entry) for each entry but "." and
// ".."; a failing visit ends the listing with its error.
template <class Visit>
Status eachEntry(const std::string& path, Visit visit) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(osError(errno, "open", path));
  for (;;) {
    // readdir returns null both at the end and on error; errno is zeroed first so the two can be
    // told apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int code = errno;
      ::closedir(dir);
      if (code != 0) return fail(osError(code, "readdirent", path));
      return {};
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (Status st = visit(::dirfd(dir), *ent); !st) {
      ::closedir(dir);
      return st;
    }
  }
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::vector<DirEntry> entries;
  Status listed = eachEntry(path, [&](int, const struct dirent& ent) -> Status {
    DirEntry entry{ent.d_name, FileType::other};
    switch (ent.d_type) {
      case DT_REG: entry.type = FileType::regular; break;
      case DT_DIR: entry.type = FileType::directory; break;
      case DT_LNK: entry.type = FileType::symlink; break;
      // Some file systems leave d_type unset. Then one lstat by path decides the type, and an
      // entry already gone by then stays other.
      case DT_UNKNOWN:
        if (auto info = lstat(joinPath(path, entry.name))) entry.type = info->type;
        break;
      default: break;
    }
    entries.push_back(std::move(entry));
    return {};
  });
  if (!listed) return fail(listed.error());
  return entries;
}

Result<std::vector<DirEntryInfo>> listDirInfo(const std::string& path) {
  std::vector<DirEntryInfo> entries;
  Status listed = eachEntry(path, [&](int fd, const struct dirent& ent) -> Status {
    struct stat st;
    // The name is looked up inside the open folder without following a final link, so the result
    // matches what lstat would give.
    if (::fstatat(fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // removed since it was listed
      return fail(osError(errno, "lstat", joinPath(path, ent.d_name)));
    }
    entries.push_back(DirEntryInfo{ent.d_name, fromStat(st)});
    return {};
  });
  if (!listed) return fail(listed.error());
  return entries;
}

Result<std::string> absolutePath(const std::string& path) {
  if (isAbsolute(path)) return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(osError(errno, "getwd", ""));
  return joinPath(buf, path);
}

Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs every component to exist; a missing one makes the call fail.
  if (::realpath(path.c_str(), buf) == nullptr) return fail(osError(errno, "realpath", path));
  return std::string(buf);
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink does not add a terminating nul. A result that fills the whole buffer may have been
  // cut short, so it is treated as not found.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool isAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// Whether cleanPath would return path as it is: no empty, "." or ".."
// segment and no trailing slash. Paths joined from clean parts are, and
// then need no splitting.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  // A leading slash is skipped so that the root's empty first segment is not counted.
  size_t i = path.starts_with('/') ? 1 : 0;
  for (;;) {
    size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // For example, "a//b", "a/", "./a" and the empty path are all reported as not clean.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  bool absolute = isAbsolute(path);
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the final segment be handled even when it is empty, which covers a trailing slash
  // and the empty path.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the preceding real segment. In a relative path with nothing to remove it is
      // kept, so "a/../../b" becomes "../b". In an absolute path it is dropped at the root, so
      // "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // For example, "a/.." leaves no parts and gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string parentPath(std::string_view path) {
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  // Examples: "/a" gives "/", and "a" gives ".".
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  // An absolute path and a relative path share no common starting point, so no relative path links
  // them.
  if (isAbsolute(b) != isAbsolute(t)) {
    return fail("Rel: can't make " + t + " relative to " + b);
  }
  // A target inside the base is the rest of it, the usual case.
  if (t == b) return std::string(".");
  // The separator test keeps "/ab" from counting as inside "/a". For example, base "/a" with
  // target "/a/b/c" gives "b/c".
  if (t.starts_with(b) && (b == "/" || t[b.size()] == '/')) {
    return t.substr(b == "/" ? 1 : b.size() + 1);
  }
  auto split = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i && p.substr(i, j - i) != ".") out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto bs = split(b), ts = split(t);
  size_t common = 0;
  while (common < bs.size() && common < ts.size() && bs[common] == ts[common]) ++common;
  for (size_t k = common; k < bs.size(); ++k) {
    // A ".." left over in base names a folder whose name cannot be known lexically, so there is no
    // way to climb out of it. For example, base "../x" with target "y" fails.
    if (bs[k] == "..") return fail("Rel: can't make " + t + " relative to " + b);
  }
  std::string out;
  // Example: base "/a/b" and target "/a/c/d" share one segment, which gives "../c/d".
  for (size_t k = common; k < bs.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < ts.size(); ++k) {
    if (!out.empty()) out += '/';
    out += ts[k];
  }
  return out.empty() ? "." : out;
}

bool sameNameOnDisk(std::string_view name, std::string_view ascii, bool prefix) {
  // On POSIX, names compare byte for byte; with prefix set, only the start of name is compared.
  return prefix ? name.starts_with(ascii) : name == ascii;
}

Result<std::string> longFileName(const std::string& path) {
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  // The path's last component as given; for example, "/x/y/" gives "y". No system call is made, so
  // this succeeds even for a missing path.
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void raiseOpenFileLimit() {
  struct rlimit lim;
  // Only the soft limit is raised, up to the hard limit, which needs no privilege. Any failure is
  // ignored.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace mossdrop::platform
