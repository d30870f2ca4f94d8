#include "platform/paths.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/docs/reports");
    std::filesystem::create_directories(root_ + "/real");
    std::filesystem::create_directory_symlink(root_ + "/real", root_ + "/docs/link");
  }
  testing::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(ResolvePathTest, Accepted) {
  struct Case {
    std::string request, rel;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"docs//reports/./2024/", "docs/reports/2024"},
      {"\\\\server\\share", "server/share"},
      {"missing/deeper/file.txt", "missing/deeper/file.txt"},
      {"docs/.mossdrop-syncx", "docs/.mossdrop-syncx"},
  };
  for (const auto& c : cases) {
    auto r = resolvePath(root_, c.request);
    ASSERT_TRUE(r) << c.request << ": " << r.error().message();
    EXPECT_EQ(r->rel, c.rel) << c.request;
    EXPECT_EQ(r->full, c.rel.empty() ? root_ : root_ + "/" + c.rel) << c.request;
  }
}

TEST_F(ResolvePathTest, Refused) {
  struct Case {
    std::string request, error;
  } cases[] = {
      {std::string("a\0b", 3), "path contains a null byte"},
      {"docs/../x", "path is not shared"},
      {"..", "path is not shared"},
      {"a\\..\\b", "path is not shared"},
      {".MOSSDROP-SYNC/host-id", "path is not shared"},
      {".mossdrop-sync. ./x", "path is not shared"},
      {"photos/.mossdrop-part-123", "path is not shared"},
      {"C:/Windows", "absolute paths are not allowed"},
      {"C:", "absolute paths are not allowed"},
      {"a:b/c", "absolute paths are not allowed"},
      {"docs/link", "symbolic links are not shared"},
      {"docs/link/inner.txt", "symbolic links are not shared"},
  };
  for (const auto& c : cases) {
    auto r = resolvePath(root_, c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().message(), c.error) << c.request;
  }
}

TEST(PathsTest, ValidName) {
  for (const char* ok : {"report.pdf", "my file name.txt", "ab:c", " spaced "}) {
    EXPECT_TRUE(validName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "C:", "c:x", ".mossdrop-part-x",
                          ".Mossdrop-Sync..", std::string("a\0b", 3)}) {
    auto r = validName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid name");
  }
}

TEST(PathsTest, InternalNames) {
  for (const char* yes : {".mossdrop-sync", ".MOSSDROP-SYNC", ".mossdrop-sync. . ", ".mossdrop-part-1",
                          ".Mossdrop-Part-x"}) {
    EXPECT_TRUE(internalSyncName(yes)) << yes;
  }
  for (const char* no : {"mossdrop-sync", ".mossdrop-syncs", ".mossdrop-part", "x.mossdrop-part-1"}) {
    EXPECT_FALSE(internalSyncName(no)) << no;
  }
}

TEST(PathsTest, ParentURL) {
  EXPECT_EQ(parentURL("a/b c/d"), "/?path=a%2Fb+c");
  EXPECT_EQ(parentURL("top"), "/?path=");
  EXPECT_EQ(queryEscape("a&b=c~d_e-f.g/é"), "a%26b%3Dc~d_e-f.g%2F%C3%A9");
}

TEST(PathsTest, NormalizeLocalPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"C:\\My Files\\\"", "C:/My Files"},
      {"C:/data/", "C:/data"},
      {"C:\\My Files\\\"", "C:/My Files"},
      {"   ", ""},
      {"\"\"", ""},
      {"\"\"\"", ""},
      {"''", ""},
      {"  'shared dir'  ", "shared dir"},
      {"./a/../b//c/", "b/c"},
      {"/srv//files/.", "/srv/files"},
      {"C:", "C:."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocalPath(c.in), c.want) << c.in;
}

TEST(PathsTest, ReservedDeviceNames) {
  for (const char* yes : {"CON", "con", "Aux", "NUL  ", "com1", "LPT9", "COM\u00b9", "lpt\u00b3",
                          "CONIN$", "conout$"}) {
    EXPECT_TRUE(reservedDeviceName(yes)) << yes;
  }
  for (const char* no : {"nul.txt", "COM0", "COM10", "LPT", "console", "CON.d", "xCON"}) {
    EXPECT_FALSE(reservedDeviceName(no)) << no;
  }
}

}  // namespace
}  // namespace mossdrop
