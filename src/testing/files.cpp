/*
 * Gives tests real folders and files. TempDir makes a uniquely named folder and removes its whole
 * tree when destroyed. The free helpers write, read, time-stamp and inspect files by path, passing
 * each std::string through u8string so that non-ASCII names survive on Windows. Failures that
 * matter to a test are reported through gtest expectations rather than thrown.
 */
#include "testing/files.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace mossdrop::testing {

namespace {

// The path of UTF-8 text (a plain string would be read in the system's
// narrow code page on Windows).
fs::path utf8Path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

}  // namespace

TempDir::TempDir(const std::string& base) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    // Two random values in hex form the name; a clash with an existing folder returns false with
    // no error code, and the loop tries again, up to 100 times.
    name << "mossdrop-test-" << std::hex << random() << random();
    fs::path candidate = fs::path(base) / name.str();
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      std::u8string text = candidate.u8string();
      path_.assign(text.begin(), text.end());
      return;
    }
    if (ec) break;  // not a name clash
  }
  // path_ stays empty here, and the destructor then removes nothing.
  ADD_FAILURE() << "cannot create a temporary folder in " << base;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  // A failure to make the folders is ignored here; it shows up as the failed write checked below.
  fs::create_directories(utf8Path(path).parent_path(), ec);
  std::ofstream out(utf8Path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setModTime(const std::string& path, int64_t unixSeconds) {
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
  std::error_code ec;
  // from_sys converts the system-clock instant, so unixSeconds 0 means the Unix epoch whatever
  // file_clock's own epoch is.
  fs::last_write_time(utf8Path(path), std::chrono::file_clock::from_sys(time), ec);
  EXPECT_FALSE(ec) << "set modification time of " << path << ": " << ec.message();
}

unsigned modeOf(const std::string& path) {
  // Masking with perms::all keeps only the nine rwx bits (for example 0644) and drops the set-id
  // and sticky bits.
  return static_cast<unsigned>(fs::status(utf8Path(path)).permissions() & fs::perms::all);
}

unsigned newFileModeHere() {
  TempDir dir;
  // The probe file goes away with the folder when dir is destroyed at return.
  writeFile(dir / "new", "");
  return modeOf(dir / "new");
}

std::string otherFileSystem() {
  auto temp = platform::stat(fs::temp_directory_path().string());
  if (!temp) return "";
  for (const char* candidate : {"/dev/shm", "/run/shm"}) {
    auto other = platform::stat(candidate);
    // Skips a missing candidate, anything that is not a folder, and a folder on the same device as
    // the temporary folder.
    if (!other || !other->isDir() || other->device == temp->device) continue;
    // Writable: a folder can be made there.
    fs::path probe = fs::path(candidate) / ("mossdrop-test-probe-" + std::to_string(std::random_device()()));
    std::error_code ec;
    if (!fs::create_directory(probe, ec)) continue;
    fs::remove(probe, ec);
    return candidate;
  }
  return "";
}

bool makeSymlink(const std::string& target, const std::string& link, bool dir) {
  std::error_code ec;
  if (dir) {
    fs::create_directory_symlink(utf8Path(target), utf8Path(link), ec);
  } else {
    fs::create_symlink(utf8Path(target), utf8Path(link), ec);
  }
  // Succeeds only when a link really exists afterwards, not merely when creation reported no
  // error.
  return !ec && fs::is_symlink(fs::symlink_status(utf8Path(link), ec));
}

std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(utf8Path(dir))) {
    std::u8string wide = entry.path().filename().u8string();
    std::string name(wide.begin(), wide.end());
    if (name.starts_with(platform::kPartPrefix)) out.push_back(name);
  }
  return out;
}

}  // namespace mossdrop::testing
