/*
 * Table tests of the path rules. ResolvePathTest builds a real tree under a temporary root,
 * including a symbolic link to a sibling folder, and runs resolvePath against it so that lstat
 * walks real entries. The PathsTest cases are pure text checks of validName, internalSyncName,
 * parentURL, queryEscape, normalizeLocalPath and reservedDeviceName. The Posix and Windows lexical
 * tests pin down platform::cleanPath, relativePath and related helpers that resolvePath depends
 * on.
 */
#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/fs.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // docs/reports and real exist so that both existing and missing segments occur; docs/link
    // points at real, outside docs.
    std::filesystem::create_directories(root_ + "/docs/reports");
    std::filesystem::create_directories(root_ + "/real");
    // links_ holds whether the link could be made; Refused skips its link cases when it is false.
    links_ = testing::makeSymlink(root_ + "/real", root_ + "/docs/link", true);
  }
  bool links_ = false;
  // dir_ is declared before root_, so it is constructed first and root_ can be initialised from
  // its path.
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
    // full is compared with root joined to the expected rel, so the "" (root) cases are covered
    // too.
    EXPECT_EQ(r->full, platform::joinPath(root_, c.rel)) << c.request;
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
    // The skip lets the test pass where symbolic links cannot be created.
    if (!links_ && c.error == "symbolic links are not shared") continue;
    auto r = resolvePath(root_, c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error().message(), c.error) << c.request;
  }
}

TEST(PathsTest, ValidName) {
  // In "ab:c" the colon sits at index 2, so it is no volume name; spaces at either end are not
  // refused by validName.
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
  // ".mossdrop-part" lacks the final hyphen of the prefix, and "x.mossdrop-part-1" does not start
  // with the prefix.
  for (const char* no : {"mossdrop-sync", ".mossdrop-syncs", ".mossdrop-part", "x.mossdrop-part-1"}) {
    EXPECT_FALSE(internalSyncName(no)) << no;
  }
}

TEST(PathsTest, ParentURL) {
  EXPECT_EQ(parentURL("a/b c/d"), "/?path=a%2Fb+c");
  EXPECT_EQ(parentURL("top"), "/?path=");
  // The two bytes of "é" are escaped one by one.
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
  // For three quotes, the outer pair goes and the loops strip the remaining one, which leaves "".
  // For "C:", the volume is kept and the result becomes "C:.".
  for (const auto& c : cases) {
    std::string want = c.want;
    // Expectations are written with "/" and turned into the native separator, so one table serves
    // both systems.
    std::replace(want.begin(), want.end(), '/', platform::kSeparator);
    EXPECT_EQ(normalizeLocalPath(c.in), want) << c.in;
  }
}

TEST(PathsTest, ReservedDeviceNames) {
  // Trailing spaces after a bare name still match, and the superscript digits are compared as
  // whole text after COM or LPT.
  for (const char* yes : {"CON", "con", "Aux", "NUL  ", "com1", "LPT9", "COM\u00b9", "lpt\u00b3",
                          "CONIN$", "conout$"}) {
    EXPECT_TRUE(reservedDeviceName(yes)) << yes;
  }
  // "console" and "xCON" differ from every bare name as a whole, and "COM0" uses a digit outside 1
  // to 9.
  for (const char* no : {"nul.txt", "COM0", "COM10", "LPT", "console", "CON.d", "xCON"}) {
    EXPECT_FALSE(reservedDeviceName(no)) << no;
  }
}

#ifndef _WIN32
// Clean paths come back as they are; the others are cleaned.
TEST(PosixPathsTest, Lexical) {
  struct {
    const char *in, *clean;
  } cases[] = {
      {"/a/b", "/a/b"}, {"a/b", "a/b"}, {"/", "/"},     {"", "."},       {".", "."},
      {"/a//b/", "/a/b"}, {"a/./b", "a/b"}, {"../a", "../a"}, {"a/..", "."}, {"/..", "/"},
      {"a/", "a"},      {"/a/b/..", "/a"}, {"./a", "a"},  {"a/b/../../..", ".."},
  };
  // cleanPath keeps a leading "..", turns "" into ".", and never rises above "/".
  for (const auto& c : cases) EXPECT_EQ(platform::cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(platform::relativePath("/r", "/r/a/b").value(), "a/b");
  EXPECT_EQ(platform::relativePath("/", "/a/b").value(), "a/b");
  // "/rx" shares the text "/r" but not a whole component, so it comes out as a climb, which is
  // what resolvePath's "../" check relies on.
  EXPECT_EQ(platform::relativePath("/r", "/rx/a").value(), "../rx/a");
  EXPECT_EQ(platform::relativePath("/r", "/r").value(), ".");
  EXPECT_EQ(platform::relativePath("..", "../a").value(), "a");
  EXPECT_EQ(platform::relativePath("/r/", "/x").value(), "../x");
  EXPECT_EQ(platform::relativePath("/r/a", "/r").value(), "..");
  EXPECT_EQ(platform::relativePath("/r", "/r/.").value(), ".");
  // A relative target has no path relative to an absolute base.
  EXPECT_FALSE(platform::relativePath("/r", "r"));
}
#endif

#ifdef _WIN32
// Where the rules of names are the system's: volume names, network paths,
// both separators, and names compared without regard to case.
TEST(WindowsPathsTest, Lexical) {
  struct {
    const char *in, *clean, *parent;
    bool absolute;
  } cases[] = {
      {"C:/a//b/./c/..", "C:\\a\\b", "C:\\a", true},
      {"C:\\..\\x", "C:\\x", "C:\\", true},
      {"C:\\", "C:\\", "C:\\", true},
      {"C:", "C:.", "C:.", false},
      {"c:x\\..\\..", "c:..", "c:.", false},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b", "\\\\srv\\share\\", true},
      {"a/b\\c", "a\\b\\c", "a\\b", false},
      {"\\a\\..\\..", "\\", "\\", false},
      {"", ".", ".", false},
  };
  // "C:" stays relative as "C:.", and "\a" has no volume, so it is not absolute.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(platform::parentPath(c.in), c.parent) << c.in;
    EXPECT_EQ(platform::isAbsolute(c.in), c.absolute) << c.in;
  }
  EXPECT_EQ(platform::joinPath("C:\\root", "docs/a.txt"), "C:\\root\\docs\\a.txt");
  // Components compare without regard to case, so "C:\Root" matches "c:\root"; a different volume
  // has no relative path at all.
  EXPECT_EQ(platform::relativePath("C:\\Root", "c:\\root\\Docs\\a.txt").value(), "Docs\\a.txt");
  EXPECT_EQ(platform::relativePath("C:\\root", "C:\\other").value(), "..\\other");
  EXPECT_FALSE(platform::relativePath("C:\\root", "D:\\root"));
}

// The file system reaches the state folder under names that differ from
// ".mossdrop-sync" as text: its 8.3 short name and its stream names.
TEST_F(ResolvePathTest, StateFolderUnderItsOtherNames) {
  // The state folder must exist so that its short name and its stream names reach a real entry.
  testing::writeFile(root_ + "/.mossdrop-sync/host-id", "id");
  std::vector<std::string> requests = {".mossdrop-sync::$INDEX_ALLOCATION/host-id",
                                       ".MOSSDROP-SYNC:$I30:$INDEX_ALLOCATION/host-id",
                                       "docs:secret", "docs/reports::$DATA"};
  std::wstring longPath = std::filesystem::path(std::u8string(root_.begin(), root_.end())).wstring() +
                          L"\\.mossdrop-sync";
  wchar_t shortPath[MAX_PATH];
  // Returns the number of characters written, or 0 on failure.
  DWORD n = ::GetShortPathNameW(longPath.c_str(), shortPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string shortName = std::filesystem::path(shortPath).filename().string();
  // A volume that makes no 8.3 names returns the long name unchanged; then only the stream
  // requests are checked.
  if (shortName != ".mossdrop-sync") {
    requests.push_back(shortName + "/host-id");
    requests.push_back(shortName);
  }
  for (const auto& request : requests) {
    auto r = resolvePath(root_, request);
    ASSERT_FALSE(r) << request;
    EXPECT_EQ(r.error().message(), "path is not shared") << request;
  }
  // The skip comes after the checks, so the stream requests are still tested on such a volume.
  if (shortName == ".mossdrop-sync") GTEST_SKIP() << "this volume makes no short names";
}
#endif

}  // namespace
}  // namespace mossdrop
