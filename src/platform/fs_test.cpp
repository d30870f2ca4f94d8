#include "platform/fs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace mossdrop::platform {
namespace {

namespace fs = std::filesystem;
using mossdrop::testing::readFile;
using mossdrop::testing::TempDir;
using mossdrop::testing::writeFile;

// A file is examined, then its path may change before it is opened: only the
// very file examined may be opened.
TEST(OpenExaminedTest, OpensOnlyTheFileExamined) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "secret.txt", "not shared");
  struct Case {
    const char* label;
    void (*change)(const std::string& path, const TempDir& dir, const TempDir& outside);
    bool opens;
  } cases[] = {
      {"unchanged", [](const std::string&, const TempDir&, const TempDir&) {}, true},
      {"rewritten in place", [](const std::string& path, const TempDir&, const TempDir&) { writeFile(path, "new"); },
       true},
      {"replaced by a link",
       [](const std::string& path, const TempDir&, const TempDir& outside) {
         fs::remove(path);
         fs::create_symlink(outside / "secret.txt", path);
       },
       false},
      {"replaced by another file",
       [](const std::string& path, const TempDir& dir, const TempDir&) {
         writeFile(dir / "other.txt", "another file");
         fs::rename(dir / "other.txt", path);
       },
       false},
      {"replaced by a folder",
       [](const std::string& path, const TempDir&, const TempDir&) {
         fs::remove(path);
         fs::create_directory(path);
       },
       false},
  };
  for (const auto& c : cases) {
    std::string path = dir / "notes.txt";
    fs::remove_all(path);
    writeFile(path, "0123456789");
    auto examined = lstat(path);
    ASSERT_TRUE(examined) << c.label;
    c.change(path, dir, outside);

    auto file = openExamined(path, *examined);
    if (c.opens) {
      ASSERT_TRUE(file) << c.label << ": " << file.error().message();
      char buf[16];
      auto n = file->read(buf);
      ASSERT_TRUE(n) << c.label;
      EXPECT_EQ(std::string(buf, *n), readFile(path)) << c.label;
    } else {
      ASSERT_FALSE(file) << c.label;
      EXPECT_TRUE(isNotExist(file.error())) << c.label << ": " << file.error().message();
    }
  }
  EXPECT_TRUE(isNotExist(openExamined(dir / "missing", FileInfo{}).error()));
}

}  // namespace
}  // namespace mossdrop::platform
