/*
 * Exercises the platform file layer through its public calls. openExamined must open only the file
 * an earlier lstat saw, and renameReplace must swap in a file while an open reader keeps the old
 * one. System errors must map to the portable isNotExist and isExist conditions, and listings must
 * type entries without following them. Each test works in fresh TempDir folders and checks results
 * against lstat, stat and readFile.
 */
#include "platform/fs.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/system.h"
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
    // Each change runs between lstat and openExamined; opens says whether the open must still
    // succeed.
    void (*change)(const std::string& path, const TempDir& dir, const TempDir& outside);
    bool opens;
  } cases[] = {
      {"unchanged", [](const std::string&, const TempDir&, const TempDir&) {}, true},
      {"rewritten in place", [](const std::string& path, const TempDir&, const TempDir&) { writeFile(path, "new"); },
       true},
      {"replaced by a link",
       [](const std::string& path, const TempDir&, const TempDir& outside) {
         fs::remove(path);
         // Where no link can be made, the file is simply gone.
         mossdrop::testing::makeSymlink(outside / "secret.txt", path);
       },
       false},
      {"replaced by another file",
       [](const std::string& path, const TempDir& dir, const TempDir&) {
         // The rename puts a different file, with its own identity, under the examined name, so
         // the open must be refused though a regular file is there.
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
    // Clears whatever the previous case left at the name, such as the folder of the last case,
    // before a fresh ten-byte file is written.
    fs::remove_all(path);
    writeFile(path, "0123456789");
    // This lstat result is the identity openExamined is later held to.
    auto examined = lstat(path);
    ASSERT_TRUE(examined) << c.label;
    c.change(path, dir, outside);

    auto file = openExamined(path, *examined);
    if (c.opens) {
      ASSERT_TRUE(file) << c.label << ": " << file.error().message();
      // Sixteen bytes hold both the ten original bytes and the three of the rewritten case; the
      // read is compared with what the path holds now, so an in-place rewrite must read back new.
      char buf[16];
      auto n = file->file.read(buf);
      ASSERT_TRUE(n) << c.label;
      EXPECT_EQ(std::string(buf, *n), readFile(path)) << c.label;
    } else {
      ASSERT_FALSE(file) << c.label;
      // A refused open reports as not-exist, as though the examined file had gone.
      EXPECT_TRUE(isNotExist(file.error())) << c.label << ": " << file.error().message();
    }
  }
  EXPECT_TRUE(isNotExist(openExamined(dir / "missing", FileInfo{}).error()));
}

// A rename puts the new file in place while readers of the old one go on,
// which is how finished uploads replace files that are being downloaded.
TEST(RenameReplaceTest, ReplacesAFileThatIsOpen) {
  if (underWine()) {
    GTEST_SKIP() << "wine cannot replace a file that is open (it has no rename with POSIX semantics)";
  }
  TempDir dir;
  writeFile(dir / "old.txt", "old content");
  writeFile(dir / "new.txt", "new content");
  // The reader is opened before the rename, so it holds the file first named old.txt.
  auto reader = openRead(dir / "old.txt");
  ASSERT_TRUE(reader);
  // The identity of new.txt before the move is what old.txt must have after it, while the reader's
  // handle must keep the replaced file's identity.
  auto before = stat(dir / "new.txt");
  ASSERT_TRUE(before);

  auto moved = renameReplace(dir / "new.txt", dir / "old.txt");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(readFile(dir / "old.txt"), "new content");
  auto after = stat(dir / "old.txt");
  ASSERT_TRUE(after);
  EXPECT_TRUE(sameFile(*before, *after));
  auto held = reader->info();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sameFile(*held, *after));
  char buf[32];
  // Reading from offset zero through the held handle still yields the replaced content.
  auto n = reader->readAt(buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "old content");
  EXPECT_TRUE(isNotExist(lstat(dir / "new.txt").error()));
}

// The system's error codes come back as the portable conditions that callers
// test, with the operation and the path in the message.
TEST(FsErrorsTest, PortableConditions) {
  TempDir dir;
  writeFile(dir / "taken", "x");
  auto missing = openRead(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // Messages start with the operation and the path, as in open <path>: followed by the system
  // text.
  EXPECT_TRUE(missing.error().message().starts_with("open " + (dir / "missing") + ": ")) << missing.error().message();
  EXPECT_TRUE(isNotExist(lstat(dir / "missing/deeper").error()));
  // An existing file makes both an exclusive create and a folder creation report the exist
  // condition.
  EXPECT_TRUE(isExist(createExclusive(dir / "taken", 0600).error()));
  EXPECT_TRUE(isExist(makeDir(dir / "taken", 0755).error()));
  writeFile(dir / "full/inner", "x");
  EXPECT_TRUE(is(removeDir(dir / "full").error(), std::errc::directory_not_empty));

  // Appending to the existing taken keeps its x and adds after it: x then yz gives xyz.
  auto appended = openAppend(dir / "taken", 0644);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(appended->writeAll("yz"));
  ASSERT_TRUE(appended->close());
  EXPECT_EQ(readFile(dir / "taken"), "xyz");
}

TEST(FsListingTest, TypesWithoutFollowing) {
  TempDir dir;
  writeFile(dir / "a.txt", "a");
  writeFile(dir / "sub/b.txt", "b");
  // A name outside ASCII must come back from the listing exactly as written.
  writeFile(dir / "\u00fcber \u00e9t\u00e9.txt", "c");
  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries);
  std::map<std::string, FileType> got;
  for (const auto& e : *entries) got[e.name] = e.type;
  EXPECT_EQ(got, (std::map<std::string, FileType>{{"a.txt", FileType::regular},
                                                   {"sub", FileType::directory},
                                                   {"\u00fcber \u00e9t\u00e9.txt", FileType::regular}}));

  // With each entry examined: the same types, and what lstat gives.
  auto examined = listDirInfo(dir.path());
  ASSERT_TRUE(examined);
  std::map<std::string, FileType> types;
  for (const auto& e : *examined) {
    types[e.name] = e.info.type;
    // Each listed entry's info must agree with an lstat of the same path in size, modification
    // time and identity.
    auto alone = lstat(dir / e.name);
    ASSERT_TRUE(alone) << e.name;
    EXPECT_EQ(e.info.size, alone->size) << e.name;
    EXPECT_EQ(e.info.modTimeNs, alone->modTimeNs) << e.name;
    EXPECT_TRUE(sameFile(e.info, *alone)) << e.name;
  }
  EXPECT_EQ(types, got);
}

}  // namespace
}  // namespace mossdrop::platform
