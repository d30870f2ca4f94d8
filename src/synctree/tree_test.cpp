/*
 * Exercises the sync tree's path rules, executable detection, digest helpers and scan against real
 * temporary folders, checking the manifest fields Files, Ignore, Skip and Large. A
 * RecordingObserver attached to a SyncScanCache counts scans, records which files were actually
 * read and hashed, and can run an action right after each hash, either to change a file mid-scan
 * or to hold the scanning thread still. A settable clock passed to the cache lets the reuse test
 * move time forward without sleeping. The concurrency test parks the first scan inside that
 * callback so later callers queue on waitMu and share one further round.
 */
#include "synctree/tree.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/random.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;
using testing::fs::create_directories;
using testing::fs::create_symlink;
using testing::TempDir;
using testing::writeFile;

// Every name must pass; several only resemble refused ones (device-like names with extra
// characters, a name that merely begins with the state folder's name), so these cases pin where
// the refusals stop.
TEST(SafeSyncPathTest, Accepted) {
  for (std::string name : {"a.txt", "docs/a b.txt", "x/nul.txt", "caf\xc3\xa9", ".gitignore", "a/.gitkeep",
                           "COM0", "com10", "lpt", ".mossdrop-syncx", "a/b/c/d.e"}) {
    EXPECT_TRUE(safeSyncPath(name)) << name;
  }
}

TEST(SafeSyncPathTest, Refused) {
  // The element type is spelled out so the three-byte string with an embedded NUL keeps its length
  // next to plain literals; the cases reach each refusal in safeSyncPath, including the invalid
  // sequences rejected by validUtf8.
  for (std::string name : std::initializer_list<std::string>{"", ".", "./a", "a/./b", "a/../b", "..", "/a", "a/", "a//b", "a\\b", "c:x", "a:b",
                           std::string("a\0b", 3), "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "caf\xc3",
                           "AUX", "x/aux", "nul", "con  ", "COM1", "LPT9", "com\xc2\xb9", "CONIN$", "a.", "a ",
                           "dir./x", ".GIT", "x/.git/config", ".mossdrop-sync", "x/.mossdrop-part-1",
                           "Mossdrop.EXE", "x/.MOSSDROP-SYNC."}) {
    EXPECT_FALSE(safeSyncPath(name)) << testing::fs::path(name);
  }
}

// The rel "mossdrop.exe" shows the ".." is resolved before the relative form is taken; the root
// itself yields "." and is refused, a sibling folder yields a path out through "..", and "nul"
// fails localWindowsPath's device-name check.
TEST(NewSyncTreeTest, Executable) {
  TempDir dir;
  struct Case {
    std::string executable, rel;
  } cases[] = {
      {dir / "tools/app", "tools/app"},
      {dir / "tools/../mossdrop.exe", "mossdrop.exe"},
      {dir.path(), ""},
      {dir.path() + "-other/app", ""},
      {dir / "nul", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SyncTree tree = newSyncTree(dir.path(), c.executable);
    EXPECT_EQ(tree.executable, c.rel) << c.executable;
    // Every case still gets a cache, even when no executable is kept.
    EXPECT_TRUE(tree.scans);
  }
}

TEST(DigestTest, ContentDigestStreamsAndFails) {
  std::string data = "abc";
  size_t pos = 0;
  // One byte per call makes contentDigest loop four times, three data reads and then the 0 that
  // ends it, and the result must equal a one-shot digest.
  auto digest = contentDigest([&](std::span<char> buf) -> Result<size_t> {
    if (pos == data.size()) return size_t{0};
    buf[0] = data[pos++];  // one byte at a time
    return size_t{1};
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A reader error comes back unchanged with its message; no digest is finished.
  auto failed = contentDigest([](std::span<char>) -> Result<size_t> { return fail("read body: reset"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read body: reset");
}

TEST(DigestTest, OpenRegularAndCheckDigest) {
  TempDir dir;
  writeFile(dir / "f.txt", "hello");
  create_directories(dir / "folder");
  if (!testing::makeSymlink(dir / "f.txt", dir / "link")) GTEST_SKIP() << testing::kNoSymlinks;
  std::string hello = sha256Hex("hello");

  // "missing/deeper" has no parent either, yet still counts as absent so "" matches; the link is
  // refused even though its target's digest matches, because openRegular examines the path with
  // lstat and never follows it.
  struct Case {
    std::string rel, expected;
    const Error* want;  // null: success
  } cases[] = {
      {"f.txt", hello, nullptr},
      {"f.txt", "", &errSyncChanged},
      {"f.txt", sha256Hex("other"), &errSyncChanged},
      {"missing", "", nullptr},
      {"missing/deeper", "", nullptr},
      {"missing", hello, &errSyncChanged},
      {"folder", "", &errSyncBlocked},
      {"link", hello, &errSyncBlocked},
  };
  for (const auto& c : cases) {
    auto st = checkDigest(dir / c.rel, c.expected);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.rel << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.rel;
      EXPECT_TRUE(is(st.error(), *c.want)) << c.rel << ": " << st.error().message();
    }
  }
  // Digests compare as exact text, so the upper-case spelling of the right digest is refused.
  std::string upper = hello;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(checkDigest(dir / "f.txt", upper));

  auto digest = fileDigest(dir / "f.txt");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, hello);
  // The not-exist error must pass through openRegular unchanged; checkDigest relies on it to treat
  // a missing file as digest "".
  auto missing = openRegular(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

class ScanTest : public ::testing::Test {
 protected:
  std::string path(std::string_view rel) const { return dir_ / rel; }
  // On failure this records the error and returns an empty manifest, so the test's later
  // comparisons still run.
  SyncManifest scanOk(const SyncTree& tree) {
    auto m = tree.scan();
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : SyncManifest{};
  }

  TempDir dir_;
};

// Counts scans, records the files they read, and runs an action after each.
class RecordingObserver final : public ScanObserver {
 public:
  void scanBegun() override { ++scans; }
  void fileHashed(const std::string& name, int64_t size) override {
    hashed.emplace_back(name, size);
    if (then) then(name);
  }
  std::atomic<int> scans{0};
  std::vector<std::pair<std::string, int64_t>> hashed;
  std::function<void(const std::string&)> then;
};

TEST_F(ScanTest, Lists) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows cannot (case twins, trailing dots, bytes that are no UTF-8)";
#endif
  const std::string big(kLargeFileSize, 'b');
  writeFile(path(".gitignore"), "*.log\nbuild/\n");
  writeFile(path("a.txt"), "hello");
  writeFile(path("b.log"), "ignored");
  writeFile(path("build/x.txt"), "inside an ignored folder");
  writeFile(path("Docs/.gitignore"), "!keep.log\n");
  writeFile(path("Docs/keep.log"), "kept");
  writeFile(path("Docs/sub/.gitignore"), "");
  writeFile(path("big.bin"), big);
  create_directories(path("empty"));
  writeFile(path(".git/config"), "x");
  writeFile(path(".mossdrop-sync/host-id"), "x");
  writeFile(path(".mossdrop-part-123"), "x");
  writeFile(path("mossdrop.exe"), "x");
  create_directories(path("MOSSDROP.EXE"));
  writeFile(path("bad."), "x");
  writeFile(path("nul"), "x");
  writeFile(path("\xff.txt"), "x");
  writeFile(path("tools/app"), "the program");
  if (!testing::makeSymlink(path("a.txt"), path("B_link"))) GTEST_SKIP() << testing::kNoSymlinks;
  ASSERT_TRUE(testing::makeSymlink(path("a.txt"), path("b_link")));
  create_directories(path("a/y.tmp"));
  writeFile(path("a/.gitignore"), "*.tmp/\n");

  SyncTree tree = newSyncTree(dir_.path(), path("tools/app"));
  SyncManifest m = scanOk(tree);

  // b.log and build are dropped by the root rules, Docs/keep.log comes back through "!keep.log",
  // and the empty Docs/sub/.gitignore is a synced file but has no Ignore entry; unsafe names and
  // the executable appear nowhere here.
  std::map<std::string, std::string> files = {
      {".gitignore", sha256Hex("*.log\nbuild/\n")},
      {"a.txt", sha256Hex("hello")},
      {"a/.gitignore", sha256Hex("*.tmp/\n")},
      {"Docs/.gitignore", sha256Hex("!keep.log\n")},
      {"Docs/keep.log", sha256Hex("kept")},
      {"Docs/sub/.gitignore", sha256Hex("")},
      {"big.bin", sha256Hex(big)},
  };
  EXPECT_EQ(m.Files, files);
  std::map<std::string, std::string> ignore = {
      {".", "*.log\nbuild/\n"}, {"Docs", "!keep.log\n"}, {"a", "*.tmp/\n"}};
  EXPECT_EQ(m.Ignore, ignore);
  // The executable first, then walk order: byte order, each folder before
  // its contents.
  std::vector<std::string> skip = {"tools/app", "B_link", "a/y.tmp", "b_link", "build"};
  EXPECT_EQ(m.Skip, skip);
  // A file of exactly kLargeFileSize bytes is large, since the check is "at least".
  EXPECT_EQ(m.Large, (std::map<std::string, int64_t>{{"big.bin", kLargeFileSize}}));
}

TEST_F(ScanTest, MissingRootFails) {
  SyncTree tree = newSyncTree(path("missing"), "");
  auto m = tree.scan();
  ASSERT_FALSE(m);
  // The not-exist error from the first read of the missing root reaches the caller unchanged.
  EXPECT_TRUE(isNotExist(m.error()));
}

TEST_F(ScanTest, DigestsReusedForSixtySecondsUnlessTheFileChanged) {
  std::string big(kLargeFileSize + 1, 'x');
  writeFile(path("big.bin"), big);
  writeFile(path("small.txt"), "small");
  SyncTree tree = newSyncTree(dir_.path(), "");
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  RecordingObserver observer;
  // The clock starts well past zero and only moves when the test adds to now.
  tree.scans = std::make_shared<SyncScanCache>([&now] { return now; }, &observer);
  using Hashed = std::vector<std::pair<std::string, int64_t>>;
  const Hashed both = {{"big.bin", kLargeFileSize + 1}, {"small.txt", 5}};

  SyncManifest first = scanOk(tree);
  EXPECT_EQ(observer.hashed, both);
  // At 59 s both entries are younger than the 60 s limit, and reuse moves each entry over with its
  // old read time.
  now += 59s;
  observer.hashed.clear();
  EXPECT_EQ(scanOk(tree).Files, first.Files);
  EXPECT_EQ(observer.hashed, Hashed{});  // both from the cache
  // Age is now 61 s, not under the limit, so both files are read again and stamped with the new
  // time.
  now += 2s;  // 61 seconds after the files were read
  observer.hashed.clear();
  EXPECT_EQ(scanOk(tree).Files, first.Files);
  EXPECT_EQ(observer.hashed, both);

  // Same size, new content, and the modification time set back as it was:
  // the change time still gives the rewrite away.
  for (const char* name : {"big.bin", "small.txt"}) {
    auto mtime = testing::fs::last_write_time(path(name));
    std::string content = testing::readFile(path(name));
    content[0] = 'y';
    writeFile(path(name), content);
    testing::fs::last_write_time(path(name), mtime);
  }
  // The entries are now 1 s old, so only the changed metadata forces the re-read.
  now += 1s;
  observer.hashed.clear();
  SyncManifest edited = scanOk(tree);
  EXPECT_EQ(observer.hashed, both);
  big[0] = 'y';
  EXPECT_EQ(edited.Files["big.bin"], sha256Hex(big));
  EXPECT_EQ(edited.Files["small.txt"], sha256Hex("ymall"));

  testing::fs::remove(path("big.bin"));
  // The replaced cache keeps only what this walk produced, so the deleted big.bin's entry is gone.
  scanOk(tree);
  EXPECT_EQ(tree.scans->files.size(), 1u);
}

TEST_F(ScanTest, FileGrowingWhileHashedFailsAndKeepsCache) {
  writeFile(path("big.bin"), std::string(kLargeFileSize, 'x'));
  RecordingObserver observer;
  SyncTree tree = newSyncTree(dir_.path(), "");
  tree.scans = std::make_shared<SyncScanCache>(nullptr, &observer);
  scanOk(tree);
  auto cached = tree.scans->files;
  ASSERT_EQ(cached.size(), 1u);

  testing::fs::remove(path("big.bin"));
  writeFile(path("grow.txt"), "start");
  // The append lands after hashing, so the second metadata read differs and the scan fails;
  // grow.txt never reaches the walk's entries and the old big.bin entry stays.
  observer.then = [this](const std::string& name) {
    if (name != "grow.txt") return;
    std::ofstream out(path("grow.txt"), std::ios::app);
    out << " and more";
  };
  auto m = tree.scan();
  ASSERT_FALSE(m);
  EXPECT_TRUE(is(m.error(), errSyncChanged));
  EXPECT_EQ(m.error().message(), "file changed during sync");
  EXPECT_EQ(tree.scans->files.size(), 1u);
  EXPECT_EQ(tree.scans->files.begin()->second.digest, cached.begin()->second.digest);
}

TEST_F(ScanTest, CallersDuringAScanShareTheNextOne) {
  writeFile(path("a.txt"), "a");
  RecordingObserver observer;
  SyncTree tree = newSyncTree(dir_.path(), "");
  tree.scans = std::make_shared<SyncScanCache>(nullptr, &observer);
  // The first scan stops after hashing a.txt until the test lets it go on.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Only the first hash blocks; later callbacks return at once because inside is already set.
  observer.then = [&](const std::string&) {
    std::unique_lock lock(mu);
    if (inside) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // Waits are bounded so a hang fails the test instead of stalling it.
  auto bounded = [](std::condition_variable& c, std::unique_lock<std::mutex>& l, auto pred) {
    return c.wait_for(l, 30s, pred);
  };

  Result<SyncManifest> first = fail("not run");
  std::thread firstCaller([&] { first = tree.scan(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(bounded(cv, lock, [&] { return inside; }));
  }
  // Callers that arrive now must see b.txt: their answer comes from a scan
  // that begins after they asked.
  writeFile(path("b.txt"), "b");
  constexpr int kCallers = 20;
  std::vector<Result<SyncManifest>> results(kCallers, fail("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { results[i] = tree.scan(); });
  // Release only once all twenty are queued, read under waitMu, so they share one round.
  for (int spins = 0;; ++spins) {
    {
      std::lock_guard lock(tree.scans->waitMu);
      if (tree.scans->waiting.size() == kCallers) break;
    }
    ASSERT_LT(spins, 30000) << "callers did not queue";
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  firstCaller.join();
  for (auto& t : callers) t.join();

  ASSERT_TRUE(first);
  EXPECT_EQ(first->Files.count("b.txt"), 0u);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Files.count("b.txt"), 1u);
  }
  // One scan for the first caller and one shared round for the twenty.
  EXPECT_EQ(observer.scans, 2);
  EXPECT_FALSE(tree.scans->scanning);

  // With nothing running, a caller gets a scan of its own at once.
  EXPECT_TRUE(tree.scan());
  EXPECT_EQ(observer.scans, 3);
}

// With no cache each scan builds a fresh one, so both scans read big.bin and share nothing.
TEST_F(ScanTest, TreeWithoutCacheScans) {
  writeFile(path("big.bin"), std::string(kLargeFileSize, 'x'));
  SyncTree tree{dir_.path(), "", nullptr};
  EXPECT_EQ(scanOk(tree).Files.size(), 1u);
  EXPECT_EQ(scanOk(tree).Large.size(), 1u);
}

}  // namespace
}  // namespace mossdrop
