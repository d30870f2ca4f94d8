// resolvePath and safeSyncPath under a real root that holds a folder, a
// file, a link to a folder outside and a link inside pointing up. Input: a
// requested path. No accepted path leaves the root, lexically or through a
// link; every accepted relative path is clean. A path that safeSyncPath
// accepts resolves to itself unless something on disk is in the way, and
// each of its components is a valid name.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "check.h"
#include "platform/paths.h"
#include "synctree/tree.h"

namespace {

namespace fs = std::filesystem;
using namespace mossdrop;

struct Root {
  std::string path;  // canonical, no trailing "/"
  Root() {
    fs::path base = fs::temp_directory_path() / ("mossdrop-fuzz-paths-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "outside");
    fs::create_directories(base / "root" / "sub" / "deeper");
    std::ofstream(base / "root" / "file") << "x";
    std::ofstream(base / "outside" / "secret") << "x";
    fs::create_symlink(base / "outside", base / "root" / "link");
    fs::create_symlink("..", base / "root" / "sub" / "up");
    path = fs::canonical(base / "root").string();
    static const std::string made = base.string();
    std::atexit([] { fs::remove_all(made); });
  }
};

const Root& root() {
  static const Root r;
  return r;
}

void checkResolve(std::string_view request) {
  const std::string& top = root().path;
  auto got = resolvePath(top, request);
  if (!got) return;
  std::string what = "request " + std::string(request) + " -> " + got->rel + " / " + got->full;
  FUZZ_CHECK(got->full == (got->rel.empty() ? top : top + "/" + got->rel), what);
  if (got->rel.empty()) return;
  std::string current = top;
  for (std::string_view rest = got->rel; !rest.empty();) {
    std::string_view seg = fuzz::takeUntil(rest, "/");
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != ".." && !internalSyncName(seg), what);
    current += "/";
    current += seg;
    std::error_code ec;
    auto status = fs::symlink_status(current, ec);
    if (ec || !fs::exists(status)) break;
    FUZZ_CHECK(!fs::is_symlink(status), what);
  }
  std::error_code ec;
  std::string real = fs::weakly_canonical(got->full, ec).string();
  if (!ec) FUZZ_CHECK(real == top || real.starts_with(top + "/"), what + " is " + real);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view request = fuzz::asText(data, size);
  checkResolve(request);
  checkResolve("sub/" + std::string(request));

  if (!safeSyncPath(request)) return 0;
  std::string what(request);
  auto got = resolvePath(root().path, request);
  if (got) {
    FUZZ_CHECK(got->rel == request, what + " -> " + got->rel);
  } else {
    // Only what is on disk may refuse it: a link, or a file where a folder
    // would be (the system's own error).
    const std::string& why = got.error().message();
    for (const char* lexical : {"path contains a null byte", "path is not shared", "absolute paths are not allowed",
                                "path leaves the upload directory"}) {
      FUZZ_CHECK(why != lexical, what + ": " + why);
    }
  }
  for (std::string_view rest = request; !rest.empty();) {
    std::string_view seg = fuzz::takeUntil(rest, "/");
    FUZZ_CHECK(validName(seg).has_value(), what);
  }
  return 0;
}
