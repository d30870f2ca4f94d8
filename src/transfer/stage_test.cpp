/*
 * Tests for staging transfers: data for a transfer builds up in a private file named by the
 * SHA-256 of its key, and a commit then installs it into the sync tree. Append accepts a byte
 * range only at the stage's current length and confirms ranges it already holds, and a streamed
 * append holds the stage until it either goes in whole or is cut back out. An occasional sweep
 * deletes week-old stage files and day-old temporary files left in the tree. A commit checks the
 * path, the stage's length and digest, and the destination's current content before installing.
 */
#include "transfer/stage.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/random.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::modeOf;
using testing::newFileModeHere;
using testing::readFile;
using testing::TempDir;
using testing::tempFilesIn;
using testing::writeFile;
using SysClock = std::chrono::system_clock;

// Converts a system-clock time to the file clock, so tests can plant modification times relative
// to SysClock::now().
void setModTime(const std::string& path, SysClock::time_point t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// Each test gets a fresh temporary folder as its sync tree; opening a stage creates the state
// folders inside it.
class StageTest : public ::testing::Test {
 protected:
  // Setting lastTransferCleanup to the current second keeps stage opening from triggering the
  // sweep; tests that want one store 0.
  void SetUp() override {
    tree_ = newSyncTree(dir_.path(), "");
    // No sweep unless a test asks for one.
    lastTransferCleanup.store(std::chrono::duration_cast<std::chrono::seconds>(
                                  SysClock::now().time_since_epoch()).count());
  }
  std::string transfers() const { return dir_ / ".mossdrop-sync/transfers"; }
  // On failure this records a non-fatal failure and returns an empty stage, so the rest of the
  // test still runs.
  TransferStage stage(std::string_view key) {
    auto s = newTransferStage(tree_, key);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : TransferStage{};
  }

  TempDir dir_;
  SyncTree tree_;
};

// Keys join the kind and fields with NUL bytes, with the number last in decimal; an empty field
// still gets its separator, as in the double NUL of the upload key. Each digit is a separate
// literal because a digit right after \0 would extend it into an octal escape.
TEST(StageKeyTest, Formats) {
  using namespace std::string_literals;
  EXPECT_EQ(browserStageKey("u1", "docs/a.txt", 42), "browser\0u1\0docs/a.txt\0"s "42");
  EXPECT_EQ(syncUploadStageKey("a.bin", "", "ff", 7), "sync-upload\0a.bin\0\0ff\0"s "7");
  EXPECT_EQ(syncDownloadStageKey("a.bin", "aa", "bb", 0), "sync-download\0a.bin\0aa\0bb\0"s "0");
}

TEST_F(StageTest, SameKeySameStage) {
  std::string key = browserStageKey("id", "a.txt", 10);
  TransferStage a = stage(key), b = stage(key);
  std::string digest = sha256Hex(key);
  // The data file sits in the transfers folder, named by the hex digest of the key with ".part"
  // appended.
  EXPECT_EQ(a.file, platform::joinPath(transfers(), digest + ".part"));
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.lock, b.lock);
  // The lock comes from a table of 64, chosen by the first digest byte: a digest starting "c1"
  // gives 193 % 64 = 1.
  EXPECT_EQ(a.lock, &stageLocks()[std::stoul(digest.substr(0, 2), nullptr, 16) % 64]);
  EXPECT_EQ(a.receipt(), a.file + ".done");
  EXPECT_NE(stage(browserStageKey("id", "a.txt", 11)).file, a.file);
  // Opening a stage creates the folders but no data file.
  EXPECT_FALSE(fs::exists(a.file));  // opening never creates data
  if (testing::kPermissionBits) {
    // The transfers folder is readable only by its owner.
    EXPECT_EQ(fs::status(transfers()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// Append writes only at the stage's current length; a range that ends at or before that length is
// confirmed without writing, even when its bytes differ.
TEST_F(StageTest, Append) {
  TransferStage s = stage("k");
  auto first = s.append(0, "hello");
  EXPECT_TRUE(first.status);
  EXPECT_EQ(first.length, 5);
  if (testing::kPermissionBits) {
    // Staged data is private to the owner (0600).
    EXPECT_EQ(fs::status(s.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  struct Case {
    int64_t offset;
    std::string data;
    int64_t length;
    // True when the append must fail with errSyncChanged.
    bool changed;  // errSyncChanged expected
    std::string content;
  } cases[] = {
      {0, "HELLO", 5, false, "hello"},    // staged already: nothing written
      {3, "LO", 5, false, "hello"},
      {9, "gap", 5, true, "hello"},       // would leave a gap
      {5, " world", 11, false, "hello world"},
      {11, "", 11, false, "hello world"},
  };
  // Each case runs on the result of the ones before: after " world" at 5 the stage holds 11 bytes,
  // and an empty append at 11 changes nothing.
  for (const auto& c : cases) {
    auto r = s.append(c.offset, c.data);
    EXPECT_EQ(r.length, c.length) << c.offset;
    // An error is reported exactly when errSyncChanged was expected, and a refused append still
    // reports the current length.
    EXPECT_EQ(!r.status && is(r.status.error(), errSyncChanged), c.changed) << c.offset;
    if (!c.changed) {
      EXPECT_TRUE(r.status) << c.offset;
    }
    EXPECT_EQ(readFile(s.file), c.content) << c.offset;
    EXPECT_EQ(*s.offset(), c.length);
  }
}

// Four threads send the same 1 MiB chunk at offset 0; all report success and the full length, yet
// the stage grows only once, not to 4 MiB.
TEST_F(StageTest, SameChunkFromTwoRequestsIsWrittenOnce) {
  TransferStage s = stage("k");
  std::string chunk(1 << 20, 'c');
  std::vector<StageAppend> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = s.append(0, chunk); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.length, static_cast<int64_t>(chunk.size()));
  }
  EXPECT_EQ(*s.offset(), static_cast<int64_t>(chunk.size()));
}

// A folder at the data path is reported as errSyncBlocked by both offset() and append(), and
// append then reports length 0.
TEST_F(StageTest, DataPathThatIsAFolderIsBlocked) {
  TransferStage s = stage("k");
  fs::create_directories(s.file);
  auto offset = s.offset();
  ASSERT_FALSE(offset);
  EXPECT_TRUE(is(offset.error(), errSyncBlocked));
  auto r = s.append(0, "x");
  EXPECT_EQ(r.length, 0);
  EXPECT_TRUE(!r.status && is(r.status.error(), errSyncBlocked));
}

// A file where the transfers folder belongs, or where .mossdrop-sync belongs, makes opening a
// stage fail, and each case has its own message.
TEST_F(StageTest, StateThatIsNotAFolder) {
  writeFile(dir_ / ".mossdrop-sync/transfers", "file");
  auto s = newTransferStage(tree_, "k");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "transfer state is not a directory");

  TempDir other;
  writeFile(other / ".mossdrop-sync", "file");
  auto t = newTransferStage(newSyncTree(other.path(), ""), "k");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), other / ".mossdrop-sync" + " must be a directory");
}

// The sweep runs at most once per hour; it deletes .part and .part.done files whose names are 64
// hex digits in either case and that are older than 168 hours.
TEST_F(StageTest, SweepOncePerHourDeletesOnlyOldStageFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "the C library of mingw-w64 cannot set the modification time of a folder, which the test plants";
#endif
  const auto now = SysClock::now();
  // One second past the 168-hour limit; the entry at 167 hours stays.
  const auto old = now - 168h - 1s;
  // Creates the state folders so files can be planted; no sweep runs because SetUp stored the
  // current time.
  ASSERT_TRUE(newTransferStage(tree_, "create folders", now));
  const std::string hex(64, 'a');
  struct Entry {
    std::string name;
    SysClock::time_point mtime;
    bool swept;
  } entries[] = {
      {hex + ".part", old, true},
      {hex + ".part.done", old, true},
      {std::string(64, 'B') + ".part", old, true},  // upper-case digits
      {std::string(64, 'c') + ".part", now - 167h, false},
      {"abc.part", old, false},
      {hex + ".partial", old, false},
      {std::string(63, 'a') + "g.part", old, false},
      // Not a stage file, but a temporary file that a crash left: the walk
      // for forgotten temporary files of the tree removes it.
      {".mossdrop-part-123", old, true},
  };
  auto plant = [&] {
    for (const auto& e : entries) {
      writeFile(transfers() + "/" + e.name, "data");
      setModTime(transfers() + "/" + e.name, e.mtime);
    }
    // A folder named like a stage file is kept, however old.
    fs::create_directories(transfers() + "/" + std::string(64, 'd') + ".part");
    setModTime(transfers() + "/" + std::string(64, 'd') + ".part", old);
  };
  auto expectSwept = [&](bool sweptRan, const char* when) {
    for (const auto& e : entries) {
      EXPECT_EQ(fs::exists(transfers() + "/" + e.name), !(sweptRan && e.swept)) << when << " " << e.name;
    }
    EXPECT_TRUE(fs::is_directory(transfers() + "/" + std::string(64, 'd') + ".part")) << when;
  };

  // A zero last-cleanup time makes the next open sweep.
  lastTransferCleanup.store(0);  // as at start
  plant();
  ASSERT_TRUE(newTransferStage(tree_, "k", now));
  expectSwept(true, "first open");

  plant();
  // 3599 seconds after the last sweep is still too soon, while exactly 3600 seconds is late
  // enough.
  ASSERT_TRUE(newTransferStage(tree_, "k", now + 3599s));
  expectSwept(false, "within the hour");
  ASSERT_TRUE(newTransferStage(tree_, "k", now + 3600s));
  expectSwept(true, "an hour later");
}

TEST_F(StageTest, SweepWaitsForTheStageLock) {
  // An append holds the stage lock; a sweep that finds the stage stale must
  // wait for it instead of deleting the file under the append.
  TransferStage s = stage("busy");
  ASSERT_TRUE(s.append(0, "data").status);
  setModTime(s.file, SysClock::now() - 169h);
  // The test thread holds the stage's lock itself; the sweep is called directly, which skips the
  // hourly limit.
  std::unique_lock held(*s.lock);
  std::thread sweep([&] { cleanTransferStages(transfers(), SysClock::now()); });
  // After 100 ms the stale file must still exist, because the sweep is waiting on the lock.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(s.file));
  held.unlock();
  sweep.join();
  EXPECT_FALSE(fs::exists(s.file));
}

// The tree walk removes files named exactly with the ".mossdrop-part-" prefix that are older than
// 24 hours, at any depth, including the state folder.
TEST_F(StageTest, SweepDeletesForgottenTemporaryFilesOfTheTree) {
  const auto now = SysClock::now();
  ASSERT_TRUE(newTransferStage(tree_, "create folders", now));
  struct Entry {
    std::string rel;
    SysClock::time_point mtime;
    bool swept;
  } entries[] = {
      {".mossdrop-part-1", now - 24h - 1s, true},
      {"docs/deep/.mossdrop-part-22", now - 48h, true},
      {".mossdrop-sync/transfers/.mossdrop-part-3", now - 25h, true},
      {"docs/.mossdrop-part-4", now - 23h, false},  // a write may still be under way
      {"docs/notes.mossdrop-part-5", now - 48h, false},
      {"docs/.mossdrop-partial", now - 48h, false},
      {"docs/report.txt", now - 48h, false},
  };
  for (const auto& e : entries) {
    writeFile(dir_ / e.rel, "data");
    setModTime(dir_ / e.rel, e.mtime);
  }
  // Links are neither followed nor deleted: not a link to a folder that holds
  // an old temporary file, nor a link named like one.
  TempDir outside;
  writeFile(outside / ".mossdrop-part-9", "theirs");
  setModTime(outside / ".mossdrop-part-9", now - 48h);
  // Without symlink support the link checks cannot run, so the test skips.
  if (!testing::makeSymlink(outside.path(), dir_ / "docs/linked", true)) GTEST_SKIP() << testing::kNoSymlinks;
  ASSERT_TRUE(testing::makeSymlink(outside / ".mossdrop-part-9", dir_ / "docs/.mossdrop-part-link"));
  // A folder named like a temporary file is kept.
  fs::create_directories(dir_ / "docs/.mossdrop-part-dir");

  lastTransferCleanup.store(0);
  ASSERT_TRUE(newTransferStage(tree_, "k", now));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir_ / e.rel), !e.swept) << e.rel;
  EXPECT_TRUE(fs::exists(outside / ".mossdrop-part-9"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "docs/.mossdrop-part-link"));
  EXPECT_TRUE(fs::is_directory(dir_ / "docs/.mossdrop-part-dir"));
}

// beginAppend returns a writer only at the stage's current length; any other offset gets append's
// answer and no writer.
TEST_F(StageTest, StreamedAppendHoldsTheStageAndGoesInWholeOrNotAtAll) {
  TransferStage s = stage("k");
  ASSERT_TRUE(s.append(0, "hello").status);

  // Offsets other than the stage's length get append's answer and no writer.
  auto below = s.beginAppend(0);
  EXPECT_FALSE(below.writer);
  EXPECT_TRUE(below.status);
  EXPECT_EQ(below.length, 5);
  auto gap = s.beginAppend(9);
  EXPECT_FALSE(gap.writer);
  EXPECT_TRUE(!gap.status && is(gap.status.error(), errSyncChanged));

  {
    auto begun = s.beginAppend(5);
    ASSERT_TRUE(begun.writer);
    // While the chunk streams, the stage's length is the one before it, anything else that would
    // change the stage is told to wait, and the sweep leaves the stage alone.
    ASSERT_TRUE(begun.writer->write(" wor"));
    // While the chunk streams, the stage's length is the one before it,
    // everything else that changes the stage is told to wait, and the sweep
    // leaves the stage alone.
    EXPECT_EQ(*s.offset(), 5);
    {
      std::lock_guard held(*s.lock);
      // The test holds the stage lock while reading streaming().
      EXPECT_TRUE(s.streaming());
    }
    // Offsets at the length and past it are both refused as busy rather than as changed.
    for (int64_t at : {5, 9}) {
      auto other = s.append(at, "x");
      EXPECT_TRUE(!other.status && is(other.status.error(), errStageBusy)) << at;
      auto streamed = s.beginAppend(at);
      EXPECT_TRUE(!streamed.status && is(streamed.status.error(), errStageBusy)) << at;
    }
    // The sweep is called directly on a stage old enough to delete, and the file survives because
    // a stream is open.
    setModTime(s.file, SysClock::now() - 169h);
    cleanTransferStages(transfers(), SysClock::now());
    ASSERT_TRUE(fs::exists(s.file));
    // A body that breaks off takes its bytes back out.
    auto cut = begun.writer->finish(false);
    EXPECT_FALSE(cut.status);
    EXPECT_EQ(cut.length, 5);
    EXPECT_EQ(readFile(s.file), "hello");
  }
  {
    // A writer dropped unfinished does the same.
    auto begun = s.beginAppend(5);
    ASSERT_TRUE(begun.writer);
    ASSERT_TRUE(begun.writer->write(" there"));
  }
  EXPECT_EQ(readFile(s.file), "hello");

  auto begun = s.beginAppend(5);
  ASSERT_TRUE(begun.writer);
  ASSERT_TRUE(begun.writer->write(" wor"));
  ASSERT_TRUE(begun.writer->write("ld"));
  // finish(true) keeps the streamed bytes and reports the new length, 5 + 4 + 2 = 11.
  auto done = begun.writer->finish(true);
  EXPECT_TRUE(done.status);
  EXPECT_EQ(done.length, 11);
  EXPECT_EQ(readFile(s.file), "hello world");
  {
    std::lock_guard held(*s.lock);
    EXPECT_FALSE(s.streaming());
  }
  // Once finished the stage takes plain appends again.
  EXPECT_EQ(s.append(11, "!").length, 12);
  if (testing::kPermissionBits) {
    EXPECT_EQ(modeOf(s.file), 0600u);
  }
}

// Passes as long as sweeping a folder that does not exist returns without throwing.
TEST_F(StageTest, CleanIgnoresMissingFolder) {
  cleanTransferStages(dir_ / "missing", SysClock::now());
}

// The stage is keyed as an upload of d/f.bin with an empty before and the digest and size of
// data_.
class CommitTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    key_ = syncUploadStageKey("d/f.bin", "", sha256Hex(data_), static_cast<int64_t>(data_.size()));
    stage_ = stage(key_);
  }
  // before is the digest the destination must have now, and empty means no file there; after and
  // size describe the staged data.
  Status commit(std::string_view name, std::string_view before, std::string_view after, int64_t size) {
    return commitStage(stage_, name, before, after, size);
  }
  // commitTransfer is called with the stage lock held, as in the tests that call it directly.
  Status commitStage(const TransferStage& s, std::string_view name, std::string_view before,
                     std::string_view after, int64_t size) {
    std::lock_guard lock(*s.lock);
    return commitTransfer(tree_, s, name, before, after, size);
  }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

  std::string data_ = "the whole file";
  std::string key_;
  TransferStage stage_;
};

// A commit installs the data, deletes the stage, and gives the file the mode of any new file the
// user creates.
TEST_F(CommitTest, InstallsThenConfirmsRepeats) {
  ASSERT_TRUE(stage_.append(0, data_).status);
  ASSERT_TRUE(commit("d/f.bin", "", sha256Hex(data_), size()));
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), data_);
  EXPECT_FALSE(fs::exists(stage_.file));
  // Staged private, installed like any new file of the user.
  EXPECT_EQ(modeOf(dir_ / "d/f.bin"), newFileModeHere());

  // A retried commit after success: the destination decides.
  EXPECT_TRUE(commit("d/f.bin", "", sha256Hex(data_), size()));
  // With the stage gone, a repeat succeeds only if the destination already matches after, so a
  // different after is reported as errSyncChanged.
  auto other = commit("d/f.bin", "", sha256Hex("something else"), size());
  EXPECT_TRUE(!other && is(other.error(), errSyncChanged));
}

// A stage shorter than the size is refused as changed and kept, so the upload can resume from byte
// 4.
TEST_F(CommitTest, IncompleteStageRemains) {
  ASSERT_TRUE(stage_.append(0, data_.substr(0, 4)).status);
  auto st = commit("d/f.bin", "", sha256Hex(data_), size());
  EXPECT_TRUE(!st && is(st.error(), errSyncChanged));
  EXPECT_EQ(*stage_.offset(), 4);
  EXPECT_FALSE(fs::exists(dir_ / "d/f.bin"));
}

// Full-length data with the wrong digest is refused and the stage emptied, so the upload starts
// over at 0.
TEST_F(CommitTest, WrongDataIsDeleted) {
  std::string wrong(data_.size(), 'x');
  ASSERT_TRUE(stage_.append(0, wrong).status);
  auto st = commit("d/f.bin", "", sha256Hex(data_), size());
  EXPECT_TRUE(!st && is(st.error(), errSyncChanged));
  EXPECT_EQ(*stage_.offset(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "d/f.bin"));
}

TEST_F(CommitTest, DigestHashedWhileStagingIsTrusted) {
  // A caller that hashed every byte it staged passes that digest; a wrong
  // one is handled like wrong data.
  ASSERT_TRUE(stage_.append(0, data_).status);
  {
    std::lock_guard lock(*stage_.lock);
    auto st = commitTransfer(tree_, stage_, "d/f.bin", "", sha256Hex(data_), size(), sha256Hex("other"));
    EXPECT_TRUE(!st && is(st.error(), errSyncChanged));
  }
  EXPECT_EQ(*stage_.offset(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "d/f.bin"));

  ASSERT_TRUE(stage_.append(0, data_).status);
  {
    std::lock_guard lock(*stage_.lock);
    // A digest that matches installs the file.
    ASSERT_TRUE(commitTransfer(tree_, stage_, "d/f.bin", "", sha256Hex(data_), size(), sha256Hex(data_)));
  }
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), data_);
}

// An empty before while a file exists refuses the commit but keeps the full stage.
TEST_F(CommitTest, ChangedDestinationKeepsStage) {
  writeFile(dir_ / "d/f.bin", "someone else's");
  ASSERT_TRUE(stage_.append(0, data_).status);
  auto st = commit("d/f.bin", "", sha256Hex(data_), size());
  EXPECT_TRUE(!st && is(st.error(), errSyncChanged));
  EXPECT_EQ(*stage_.offset(), size());
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), "someone else's");

  // With the right before the same stage goes in.
  ASSERT_TRUE(commit("d/f.bin", sha256Hex("someone else's"), sha256Hex(data_), size()));
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), data_);
}

TEST_F(CommitTest, StageOnAnotherFileSystemIsCopiedIntoPlace) {
  // The stage lies on one file system and the destination on another, as
  // when a folder inside the tree is a mount: a rename cannot cross.
  const std::string other = testing::otherFileSystem();
  if (other.empty()) GTEST_SKIP() << "no second file system beside " << fs::temp_directory_path();
  TempDir away(other);
  // A stage built by hand in the other file system shares the fixture stage's lock.
  TransferStage s{away / (sha256Hex(key_) + ".part"), stage_.lock};
  writeFile(s.file, data_);
  writeFile(dir_ / "d/f.bin", "someone else's");

  // The guards stay: a destination that changed refuses, the stage remains.
  auto st = commitStage(s, "d/f.bin", "", sha256Hex(data_), size());
  EXPECT_TRUE(!st && is(st.error(), errSyncChanged)) << (st ? "" : st.error().message());
  EXPECT_EQ(readFile(s.file), data_);
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), "someone else's");
  // A refused copy leaves no temporary file next to the destination.
  EXPECT_TRUE(tempFilesIn(dir_ / "d").empty());

  st = commitStage(s, "d/f.bin", sha256Hex("someone else's"), sha256Hex(data_), size());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dir_ / "d/f.bin"), data_);
  EXPECT_EQ(modeOf(dir_ / "d/f.bin"), newFileModeHere());
  EXPECT_FALSE(fs::exists(s.file));
  EXPECT_TRUE(tempFilesIn(dir_ / "d").empty());
  // Repeated: the destination holds the data, as after a rename.
  EXPECT_TRUE(commitStage(s, "d/f.bin", sha256Hex("someone else's"), sha256Hex(data_), size()));
}

// Paths inside .git or the state folder, or paths leaving the tree, are errSyncBlocked, and the
// stage keeps its data.
TEST_F(CommitTest, BlockedPath) {
  ASSERT_TRUE(stage_.append(0, data_).status);
  for (std::string name : {".git/f.bin", "../f.bin", ".mossdrop-sync/f.bin"}) {
    auto st = commit(name, "", sha256Hex(data_), size());
    EXPECT_TRUE(!st && is(st.error(), errSyncBlocked)) << name;
  }
  EXPECT_EQ(*stage_.offset(), size());
}

}  // namespace
}  // namespace mossdrop
