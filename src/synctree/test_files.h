// Test helpers for real folders: a temporary folder removed at the end, and
// small file helpers built on std::filesystem.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossdrop::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  // A new folder in the system's temporary folder, or in base when given.
  explicit TempDir(const std::string& base = fs::temp_directory_path().string()) {
    std::string tmpl = (fs::path(base) / "mossdrop-test-XXXXXX").string();
    path_ = fs::path(mkdtemp(tmpl.data())).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes content to path, creating the folders on the way.
inline void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits of the file at path.
inline unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

// The permission bits that a new file gets under this process's mask.
inline unsigned newFileModeHere() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~static_cast<unsigned>(mask);
}

// A writable folder on another file system than the system's temporary
// folder (/dev/shm is usually a tmpfs of its own), or "" when there is none.
inline std::string otherFileSystem() {
  struct stat temp, other;
  if (::stat(fs::temp_directory_path().c_str(), &temp) != 0) return "";
  for (const char* candidate : {"/dev/shm", "/run/shm"}) {
    if (::stat(candidate, &other) == 0 && S_ISDIR(other.st_mode) && other.st_dev != temp.st_dev &&
        ::access(candidate, W_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The names in a folder that start with the temporary-file prefix.
inline std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".mossdrop-part-")) out.push_back(name);
  }
  return out;
}

}  // namespace mossdrop::testing
