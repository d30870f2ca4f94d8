/*
 * Runs SyncTree against real temporary folders. It covers path checks driven by ignore files and
 * the executable, receive's stage-then-install flow guarded by digests, and concurrency under
 * fileCommit. It also covers removal with pruning of empty folders, the state folder and atomic
 * state writes. The fixture writes a top ignore file ("a/", "*.tmp"), one in sub ("secret") and an
 * executable at tools/app before it builds the tree. Refusals are checked to leave targets
 * untouched and no ".mossdrop-part-" temporaries behind.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/random.h"
#include "synctree/file_commit.h"
#include "synctree/tree.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

using testing::fs::create_directories;
using testing::fs::exists;
using testing::modeOf;
using testing::newFileModeHere;
using testing::readFile;
using testing::tempFilesIn;
using testing::TempDir;
using testing::writeFile;

// A reader over a text, in pieces of at most piece bytes, optionally failing
// after the last byte like a dropped connection.
SyncReader textReader(std::string text, size_t piece = 1 << 20, bool failAtEnd = false) {
  // The cursor lives in a shared_ptr, so every copy of the returned function reads from one
  // position.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, piece, failAtEnd](std::span<char> buf) -> Result<size_t> {
    // Each call yields at most the buffer size, the remaining text and piece. With piece 70,000, a
    // 3,000,000-byte text takes 43 calls before the zero that ends it.
    size_t n = std::min({buf.size(), text.size() - *pos, piece});
    // Fails only once every byte has been delivered, as a connection dropped right after the body
    // would.
    if (n == 0 && failAtEnd) return fail("read body: unexpected EOF");
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(path(".gitignore"), "a/\n*.tmp\n");
    writeFile(path("sub/.gitignore"), "secret\n");
    writeFile(path("tools/app"), "the program");
    // The executable path is given so checkedPath refuses it in any case.
    tree_ = newSyncTree(dir_.path(), path("tools/app"));
  }
  std::string path(std::string_view rel) const { return dir_ / rel; }

  TempDir dir_;
  SyncTree tree_;
};

// Each row expects one of three outcomes: acceptance (null sentinel and empty message), an
// errSyncBlocked refusal, or an exact message. "secret" counts only inside sub, the .git and state
// folders are refused, and an accepted name must resolve to the joined full path.
TEST_F(OpsTest, CheckedPath) {
  create_directories(path("real"));
  // The link points at a folder. A path through it fails with the link message rather than
  // errSyncBlocked.
  if (!testing::makeSymlink(path("real"), path("link"), true)) GTEST_SKIP() << testing::kNoSymlinks;
  struct Case {
    std::string name;
    const Error* sentinel;  // null with an empty message: accepted
    std::string message;
  } cases[] = {
      {"ok.txt", nullptr, ""},
      {"a", nullptr, ""},  // judged as a file: the folder-only rule does not apply
      {"secret", nullptr, ""},
      {"new/deep/file.txt", nullptr, ""},
      {"a/b.txt", &errSyncBlocked, ""},
      {"x/a/b.txt", &errSyncBlocked, ""},
      {"x.tmp", &errSyncBlocked, ""},
      {"sub/secret", &errSyncBlocked, ""},
      {"sub/secret/inner.txt", &errSyncBlocked, ""},
      {".mossdrop-sync/transfers/x.part", &errSyncBlocked, ""},
      {".git/config", &errSyncBlocked, ""},
      {"sub/.git/config", &errSyncBlocked, ""},
      {"tools/app", &errSyncBlocked, ""},
      {"TOOLS/App", &errSyncBlocked, ""},
      {"../escape", &errSyncBlocked, ""},
      {"link/x.txt", nullptr, "symbolic links are not shared"},
  };
  for (const auto& c : cases) {
    auto full = tree_.checkedPath(c.name);
    if (c.sentinel == nullptr && c.message.empty()) {
      ASSERT_TRUE(full) << c.name << ": " << full.error().message();
      EXPECT_EQ(*full, path(c.name));
    } else {
      ASSERT_FALSE(full) << c.name;
      if (c.sentinel) {
        EXPECT_TRUE(is(full.error(), *c.sentinel)) << c.name;
      }
      if (!c.message.empty()) {
        EXPECT_EQ(full.error().message(), c.message) << c.name;
      }
    }
  }
}

// Nothing is cached. An ignore file written after a successful check refuses the same path on the
// next call.
TEST_F(OpsTest, CheckedPathReadsIgnoreFilesNow) {
  EXPECT_TRUE(tree_.checkedPath("later/x.txt"));
  writeFile(path("later/.gitignore"), "x.txt\n");
  EXPECT_FALSE(tree_.checkedPath("later/x.txt"));
}

// open accepts a regular file and refuses both a folder and an ignored name with errSyncBlocked.
TEST_F(OpsTest, OpenRefusesWhatIsNotARegularFile) {
  writeFile(path("f.txt"), "content");
  create_directories(path("dir"));
  auto file = tree_.open("f.txt");
  ASSERT_TRUE(file);
  auto blocked = tree_.open("dir");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), errSyncBlocked));
  EXPECT_TRUE(is(tree_.open("x.tmp").error(), errSyncBlocked));
}

// 3,000,000 bytes arriving 70,000 at a time fill several 1 MiB copy buffers. The before of ""
// means the file must not exist yet, and the missing folders n1/n2 are created on the way.
TEST_F(OpsTest, ReceiveInstallsAndCreatesFolders) {
  std::string data(3'000'000, 'd');  // several buffers
  ASSERT_TRUE(tree_.receive("n1/n2/f.bin", "", sha256Hex(data), textReader(data, 70'000)));
  EXPECT_EQ(readFile(path("n1/n2/f.bin")), data);
  EXPECT_TRUE(tempFilesIn(path("n1/n2")).empty());
  // Written private, installed with the mode of any new file of the user.
  EXPECT_EQ(modeOf(path("n1/n2/f.bin")), newFileModeHere());

  // Replacing needs the current digest.
  ASSERT_TRUE(tree_.receive("n1/n2/f.bin", sha256Hex(data), sha256Hex("v2"), textReader("v2")));
  EXPECT_EQ(readFile(path("n1/n2/f.bin")), "v2");
}

// Every case must fail, keep f.txt as "old" and leave no temporary in the root. Digest mismatches
// give errSyncChanged. A reader failing after its last byte gives its own error. An ignored path
// is refused before anything is staged.
TEST_F(OpsTest, ReceiveRefusalsLeaveNothingBehind) {
  writeFile(path("f.txt"), "old");
  struct Case {
    std::string label, name, before, after;
    SyncReader reader;
    const Error* sentinel;
  } cases[] = {
      {"file exists, before empty", "f.txt", "", sha256Hex("new"), textReader("new"), &errSyncChanged},
      {"before differs", "f.txt", sha256Hex("older"), sha256Hex("new"), textReader("new"), &errSyncChanged},
      {"content differs from after", "f.txt", sha256Hex("old"), sha256Hex("new"), textReader("bad"),
       &errSyncChanged},
      {"empty after", "f.txt", sha256Hex("old"), "", textReader(""), &errSyncChanged},
      {"reader fails", "f.txt", sha256Hex("old"), sha256Hex("new"), textReader("new", 1, true), nullptr},
      {"ignored path", "x.tmp", "", sha256Hex("new"), textReader("new"), &errSyncBlocked},
  };
  for (const auto& c : cases) {
    auto st = tree_.receive(c.name, c.before, c.after, c.reader);
    ASSERT_FALSE(st) << c.label;
    if (c.sentinel) {
      EXPECT_TRUE(is(st.error(), *c.sentinel)) << c.label << ": " << st.error().message();
    }
    EXPECT_EQ(readFile(path("f.txt")), "old") << c.label;
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty()) << c.label;
  }
  // The refusal happens before staging, so nothing was written under the ignored name.
  EXPECT_FALSE(exists(path("x.tmp")));
}

// Eight threads race to create the same absent file with before "". Staging runs in parallel, but
// the checked rename under fileCommit lets exactly one of them find no file. The other seven get
// errSyncChanged.
TEST_F(OpsTest, ConcurrentInstallsLeaveOneWinner) {
  constexpr int kWriters = 8;
  std::vector<Status> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      std::string content = "writer " + std::to_string(i) + std::string(100'000, 'x');
      results[i] = tree_.receive("shared/f.txt", "", sha256Hex(content), textReader(content, 4096));
    });
  }
  for (auto& t : threads) t.join();

  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "two writers succeeded";
      winner = i;
    } else {
      EXPECT_TRUE(is(results[i].error(), errSyncChanged)) << results[i].error().message();
    }
  }
  ASSERT_NE(winner, -1);
  // The file holds the winner's whole text, never a mix of writers' bytes.
  EXPECT_EQ(readFile(path("shared/f.txt")), "writer " + std::to_string(winner) + std::string(100'000, 'x'));
  EXPECT_TRUE(tempFilesIn(path("shared")).empty());
}

// While the test holds fileCommit, both installSync and remove block before touching the disk.
// After 100 ms neither has finished or changed anything. Unlocking lets both complete.
TEST_F(OpsTest, InstallAndRemoveWaitForFileCommit) {
  writeFile(path("gone.txt"), "x");
  writeFile(path("staged"), "new");
  std::unique_lock held(fileCommit());
  std::atomic<int> done{0};
  std::thread installer([&] {
    EXPECT_TRUE(tree_.installSync("f.txt", "", path("staged")));
    done.fetch_add(1);
  });
  std::thread remover([&] {
    EXPECT_TRUE(tree_.remove("gone.txt", sha256Hex("x")));
    done.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);
  EXPECT_FALSE(exists(path("f.txt")));
  EXPECT_TRUE(exists(path("gone.txt")));
  held.unlock();
  installer.join();
  remover.join();
  EXPECT_EQ(readFile(path("f.txt")), "new");
  EXPECT_FALSE(exists(path("gone.txt")));
}

// A before of "" against an existing file refuses and keeps the staged file, because installSync
// deletes nothing itself. With the matching digest the staged file is renamed onto the target and
// disappears.
TEST_F(OpsTest, InstallSyncReplacesWhenBeforeMatches) {
  writeFile(path("f.txt"), "old");
  writeFile(path("staged"), "new");
  EXPECT_TRUE(is(tree_.installSync("f.txt", "", path("staged")).error(), errSyncChanged));
  EXPECT_TRUE(exists(path("staged")));
  ASSERT_TRUE(tree_.installSync("f.txt", sha256Hex("old"), path("staged")));
  EXPECT_EQ(readFile(path("f.txt")), "new");
  EXPECT_FALSE(exists(path("staged")));
}

// A wrong digest and a missing file both give errSyncChanged. After a removal, a1/b and a1 go once
// empty, and keep/d goes too. keep itself stays because its .gitignore remains.
TEST_F(OpsTest, RemoveComparesAndPrunesEmptyFolders) {
  writeFile(path("a1/b/c.txt"), "c");
  writeFile(path("keep/.gitignore"), "# holds the folder\n");
  writeFile(path("keep/d/e.txt"), "e");
  writeFile(path("top.txt"), "top");

  auto wrong = tree_.remove("a1/b/c.txt", sha256Hex("other"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(is(wrong.error(), errSyncChanged));
  EXPECT_TRUE(exists(path("a1/b/c.txt")));
  EXPECT_TRUE(is(tree_.remove("missing.txt", sha256Hex("c")).error(), errSyncChanged));
  EXPECT_TRUE(is(tree_.remove("x.tmp", "").error(), errSyncBlocked));

  ASSERT_TRUE(tree_.remove("a1/b/c.txt", sha256Hex("c")));
  EXPECT_FALSE(exists(path("a1")));
  ASSERT_TRUE(tree_.remove("keep/d/e.txt", sha256Hex("e")));
  EXPECT_FALSE(exists(path("keep/d")));
  EXPECT_TRUE(exists(path("keep/.gitignore")));

  // The root stays even when it empties.
  TempDir lone;
  writeFile(lone / "only.txt", "x");
  // An empty executable turns off the executable check in checkedPath.
  SyncTree tree = newSyncTree(lone.path(), "");
  ASSERT_TRUE(tree.remove("only.txt", sha256Hex("x")));
  EXPECT_TRUE(testing::fs::is_directory(lone.path()));
}

// Where permission bits exist, the state folder is 0700. A second call accepts the existing
// folder. A plain file in its place fails with the "must be a directory" message.
TEST_F(OpsTest, StateDir) {
  auto dir = tree_.stateDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, path(".mossdrop-sync"));
  if (testing::kPermissionBits) {
    EXPECT_EQ(testing::fs::status(*dir).permissions() & testing::fs::perms::all, testing::fs::perms::owner_all);
  }
  EXPECT_TRUE(tree_.stateDir());  // exists already: fine

  TempDir other;
  writeFile(other / ".mossdrop-sync", "not a folder");
  auto bad = newSyncTree(other.path(), "").stateDir();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), other / ".mossdrop-sync" + " must be a directory");
}

// The default mode leaves state at 0600, while 0644 is applied when passed. Renaming onto a folder
// fails and leaves the folder intact and no temporary behind. A missing parent folder fails
// already at creating the temporary.
TEST_F(OpsTest, AtomicSyncState) {
  writeFile(path("state.json"), "old");
  ASSERT_TRUE(atomicSyncState(path("state.json"), "new"));
  EXPECT_EQ(readFile(path("state.json")), "new");
  ASSERT_TRUE(atomicSyncState(path("fresh.json"), ""));
  EXPECT_TRUE(exists(path("fresh.json")));
  // State stays private unless a mode is asked for.
  if (testing::kPermissionBits) {
    EXPECT_EQ(modeOf(path("state.json")), 0600u);
  }
  ASSERT_TRUE(atomicSyncState(path("shared.txt"), "", 0644));
  if (testing::kPermissionBits) {
    EXPECT_EQ(modeOf(path("shared.txt")), 0644u);
  }

  // A rename that cannot replace its target (a folder) leaves no temporary.
  create_directories(path("taken/inner"));
  EXPECT_FALSE(atomicSyncState(path("taken"), "data"));
  EXPECT_TRUE(testing::fs::is_directory(path("taken/inner")));
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  EXPECT_FALSE(atomicSyncState(path("missing/state.json"), "data"));
}

}  // namespace
}  // namespace mossdrop
