// The file operations that every system builds the same way from the
// system-specific ones.
#include <string>

#include "core/random.h"
#include "platform/fs.h"

namespace mossdrop::platform {

Result<std::string> readAll(File& file) {
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = file.read(buf);
    // A read error discards whatever text was gathered before it.
    if (!n) return fail(n.error());
    if (*n == 0) return text;
    text.append(buf, *n);
  }
}

bool isLinkRefused(const Error& err) { return is(err, std::errc::too_many_symbolic_link_levels); }

Result<ExaminedFile> openExamined(const std::string& path, const FileInfo& examined) {
  auto file = openReadNoFollow(path);
  if (file) {
    // Identity is taken from the open descriptor, so a path that was swapped between the lstat and
    // this open is caught.
    auto opened = file->info();
    if (!opened) return fail(opened.error());
    // Both the type and the device plus inode must match what lstat saw earlier.
    if (opened->type == examined.type && sameFile(*opened, examined)) {
      return ExaminedFile{std::move(*file), std::move(*opened)};
    }
  } else if (!isLinkRefused(file.error())) {
    return fail(file.error());
  }
  // A refused link and a different file both end up here and are reported as a missing file, so
  // callers treat them like a file that vanished.
  return fail(systemError(std::make_error_code(std::errc::no_such_file_or_directory), "open", path));
}

Result<TempFile> createTempFile(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(dir, std::string(kPartPrefix) + std::to_string(randomU32()));
    auto file = createExclusive(path, 0600);
    if (file) return TempFile{std::move(*file), std::move(path)};
    // Only a taken name leads to another try. Any other error, or a taken name on attempt index
    // 10001 (the 10002nd try), is returned.
    if (!isExist(file.error()) || attempt > 10000) return fail(file.error());
  }
}

bool isCrossDevice(const Error& err) { return is(err, std::errc::cross_device_link); }

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side adds no separator, so joinPath("", "x") gives "x" rather than "/x".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += kSeparator;
  joined += b;
  return cleanPath(joined);
}

}  // namespace mossdrop::platform
