/*
 * Exercises the chunk handlers end to end against a real temporary folder. SyncChunkTest drives
 * syncChunkHandler with requests that carry digests in X-Sync-Before and X-Sync-After.
 * BrowserChunkTest drives browserChunkHandler with bodies that arrive in pieces, break off, are
 * held open or race each other. Each request runs through http::testing::run or spawn on a
 * TestRuntime, and the checks look at status, headers, the stage's files and the installed files.
 * Stages live on disk and are found by key, so state carries from one request to the next.
 */
#include "transfer/chunk.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/random.h"
#include "http/testing.h"
#include "synctree/file_commit.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::makeRequest;
using http::testing::run;
using http::testing::StringBody;
using testing::modeOf;
using testing::newFileModeHere;
using testing::readFile;
using testing::TempDir;
using testing::tempFilesIn;
using testing::writeFile;

class SyncChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = newSyncTree(root_, "");
    handler_ = syncChunkHandler(rt_, tree_);
    data_.resize(kLargeFileSize + 1000);
    // A pattern with period 251 instead of a constant fill, so a misplaced byte range changes both
    // the content and the digest.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 % 251);
    digest_ = sha256Hex(data_);
  }
  http::testing::RecordingWriter send(const std::string& method, const std::string& query, std::string body = "",
                                      const std::string& before = "", const std::string& after = "") {
    StringBody reader(body);
    http::Request r = makeRequest(method, "/sync/v1/chunks?" + query, &reader);
    r.contentLength = static_cast<int64_t>(body.size());
    if (!before.empty()) r.headers.add("X-Sync-Before", before);
    // Every request names an after digest, by default the digest of data_; the handler refuses any
    // request without a valid one.
    r.headers.add("X-Sync-After", after.empty() ? digest_ : after);
    return run(handler_, r);
  }
  std::string sizeQuery() const { return "path=big.bin&size=" + std::to_string(data_.size()); }
  void putAll(const std::string& after = "") {
    size_t half = data_.size() / 2;
    // Two PUTs, the second starting where the first ended; the last answer's offset is the whole
    // size.
    ASSERT_EQ(send("PUT", sizeQuery() + "&offset=0", data_.substr(0, half), "", after).status, 204);
    auto w = send("PUT", sizeQuery() + "&offset=" + std::to_string(half), data_.substr(half), "", after);
    ASSERT_EQ(w.status, 204);
    EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  }

  http::testing::TestRuntime rt_;
  TempDir dir_;
  const std::string root_ = dir_.path();
  SyncTree tree_;
  http::Handler handler_;
  std::string data_;
  std::string digest_;
};

TEST_F(SyncChunkTest, RefusedRequests) {
  struct Case {
    std::string method, query, before, after;
    int status;
    std::string body;
  } cases[] = {
      {"HEAD", "path=a.bin&size=2097151", "", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=x", "", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=3000000", "", std::string(63, 'a'), 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=3000000", "xyz", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=.git/config&size=3000000", "", "", 403, "path is excluded from sync\n"},
      {"HEAD", "path=a/../b&size=3000000", "", "", 403, "path is excluded from sync\n"},
      {"HEAD", "path=.mossdrop-sync/x&size=3000000", "", "", 403, "path is excluded from sync\n"},
  };
  // Every refusal comes before a stage exists, so no X-Transfer-Offset header is set; the 403
  // cases are checkedPath failures that syncHTTPError maps to 403.
  for (const auto& c : cases) {
    auto w = send(c.method, c.query, "", c.before, c.after);
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
    EXPECT_FALSE(w.headers.has("X-Transfer-Offset")) << c.query;
  }
}

TEST_F(SyncChunkTest, CommitChecksTheDigest) {
  std::string wrong = sha256Hex("something else");
  // The chunks are staged under the wrong after digest, so the commit finds a mismatch and answers
  // 409, while the offset still reports input.size, which serveTransfer sets for every POST.
  putAll(wrong);
  auto w = send("POST", sizeQuery(), "", "", wrong);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  EXPECT_FALSE(fs::exists(root_ + "/big.bin"));
  // The stage was thrown away: the next attempt starts from 0.
  w = send("HEAD", sizeQuery(), "", "", wrong);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), "0");
}

TEST_F(SyncChunkTest, CommitInstallsAndReplaysAnswerTheSame) {
  putAll();
  auto w = send("POST", sizeQuery());
  ASSERT_EQ(w.status, 204);
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  std::ifstream in(root_ + "/big.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data_);
  // Repeated after success: still 204 while the destination holds the digest.
  EXPECT_EQ(send("POST", sizeQuery()).status, 204);
  // After the install, HEAD reports 0 bytes staged for the same key.
  EXPECT_EQ(send("HEAD", sizeQuery()).headers.get("X-Transfer-Offset"), "0");
  std::ofstream(root_ + "/big.bin") << "changed";
  // Once the destination no longer has the after digest, the replayed commit is refused.
  EXPECT_EQ(send("POST", sizeQuery()).status, 409);
}

TEST_F(SyncChunkTest, BeforeMustMatchAndStageStays) {
  std::ofstream(root_ + "/big.bin") << "current";
  putAll();
  auto w = send("POST", sizeQuery());  // before "" but the file exists
  EXPECT_EQ(w.status, 409);
  // Unlike the digest mismatch above, this refused commit keeps the stage, and HEAD still reports
  // the whole size.
  EXPECT_EQ(send("HEAD", sizeQuery()).headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  // Naming the current digest as before is another transfer; it installs.
  std::string before = sha256Hex("current");
  // A different before digest gives a different stage key, so this PUT starts again at offset 0
  // and carries the whole file in one chunk.
  ASSERT_EQ(send("PUT", sizeQuery() + "&offset=0", data_, before).status, 204);
  EXPECT_EQ(send("POST", sizeQuery(), "", before).status, 204);
  EXPECT_EQ(fs::file_size(root_ + "/big.bin"), data_.size());
}

class BrowserChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "docs");
    // Swallows the upload log lines during each test; TearDown clears the sink again.
    setLogSink([](std::string_view) {});
  }
  void TearDown() override { setLogSink({}); }

  // One request of the upload of name into docs, size bytes long. body is
  // delivered in pieces of piece bytes; declared overrides its length, and
  // a body shorter than declared breaks off like a dropped connection.
  http::testing::RecordingWriter send(const std::string& method, const std::string& name, int64_t size,
                                      int64_t offset = 0, std::string body = "", size_t piece = 1 << 20,
                                      int64_t declared = -1) {
    StringBody reader(body, piece);
    if (declared >= 0) reader.failAtEnd();
    http::Request r = makeRequest(method, target(method, name, size, offset), &reader);
    r.contentLength = declared >= 0 ? declared : static_cast<int64_t>(body.size());
    // A fresh handler for each request over the same folder; only the on-disk stage links the
    // requests.
    return run(browserChunkHandler(rt_, dir_.path()), r);
  }
  static std::string target(const std::string& method, const std::string& name, int64_t size, int64_t offset = 0) {
    std::string t = "/upload/chunk?path=docs&id=" + std::string(64, 'a') + "&name=" + name +
                    "&size=" + std::to_string(size);
    // Only PUT carries an offset, matching readTransferRequest, which reads one only for PUT.
    if (method == "PUT") t += "&offset=" + std::to_string(offset);
    return t;
  }
  std::string transfers() const { return dir_ / ".mossdrop-sync/transfers"; }
  TransferStage stageOf(const std::string& name, int64_t size) {
    // The same key the handler derives: an id of 64 'a', the path docs/name and the size.
    auto s = newTransferStage(newSyncTree(dir_.path(), ""),
                              browserStageKey(std::string(64, 'a'), "docs/" + name, size));
    EXPECT_TRUE(s);
    return s ? *s : TransferStage{};
  }

  http::testing::TestRuntime rt_;
  TempDir dir_;
};

TEST_F(BrowserChunkTest, BodiesArriveInPiecesAndOnlyWholeChunksAreStaged) {
  // Three full pieces and a tail, so both receive buffers are used and then reused.
  std::string data(3 * kChunkPieceBytes + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 251);
  const int64_t size = static_cast<int64_t>(data.size());
  // The first chunk ends 100 bytes into the third piece.
  const size_t first = 2 * kChunkPieceBytes + 100;

  // Small reads that straddle the piece size.
  auto w = send("PUT", "a.bin", size, 0, data.substr(0, first), 70'001);
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(first));

  // A body that breaks off after more than a piece leaves the stage as the
  // last answer described it.
  w = send("PUT", "a.bin", size, first, data.substr(first, kChunkPieceBytes + 10), 1 << 20,
           size - static_cast<int64_t>(first));
  EXPECT_EQ(w.status, 408);
  EXPECT_FALSE(w.headers.has("X-Transfer-Offset"));
  EXPECT_EQ(send("HEAD", "a.bin", size).headers.get("X-Transfer-Offset"), std::to_string(first));
  // The broken attempt leaves no temporary part file in the transfers folder.
  EXPECT_TRUE(tempFilesIn(transfers()).empty());

  // The retry starts at the same offset, because the broken attempt added nothing.
  w = send("PUT", "a.bin", size, first, data.substr(first));
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(size));
  EXPECT_EQ(readFile(stageOf("a.bin", size).file), data);
  EXPECT_TRUE(tempFilesIn(transfers()).empty());
  ASSERT_EQ(send("POST", "a.bin", size).status, 204);
  EXPECT_EQ(readFile(dir_ / "docs/a.bin"), data);
}

// A body that delivers its first `held` bytes, then waits until released.
class GatedBody final : public http::BodyReader {
 public:
  // The timer waits until time_point::max, so it ends only when it is cancelled.
  GatedBody(asio::any_io_executor executor, std::string data, size_t held)
      : gate_(executor, asio::steady_timer::time_point::max()), data_(std::move(data)), held_(held) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    // Blocks once, at exactly held bytes; the cancellation lands in ec instead of being thrown.
    if (pos_ == held_ && !open_) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    size_t end = open_ ? data_.size() : held_;
    size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void release() {
    // Posted to the timer's executor, so open_ changes and the cancel runs there instead of on the
    // test thread.
    asio::post(gate_.get_executor(), [this] {
      open_ = true;
      gate_.cancel();
    });
  }

 private:
  asio::steady_timer gate_;
  std::string data_;
  size_t held_;
  size_t pos_ = 0;
  bool open_ = false;
};

// A chunk streams into its stage as it arrives. Another request with the
// same chunk meanwhile waits for it, then finds the chunk staged.
TEST_F(BrowserChunkTest, SameChunkWhileOneStreamsWaitsAndFindsItStaged) {
  using namespace std::chrono_literals;
  std::string data(2 * kChunkPieceBytes + 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const int64_t size = static_cast<int64_t>(data.size());
  const std::string file = stageOf("a.bin", size).file;

  // The body stops after one piece plus 10 bytes, so exactly one piece reaches the stage while the
  // rest waits.
  auto gated = std::make_unique<GatedBody>(rt_.executor(), data, kChunkPieceBytes + 10);
  GatedBody* gate = gated.get();
  http::Request first = makeRequest("PUT", target("PUT", "a.bin", size));
  first.contentLength = size;
  auto streaming = http::testing::spawn(rt_, browserChunkHandler(rt_, dir_.path()), first, std::move(gated));
  // Polls for up to about 20 seconds until the stage file holds a full piece.
  for (int i = 0; i < 2000 && !(fs::exists(file) && fs::file_size(file) >= kChunkPieceBytes); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Only the first piece is on disk; the 10 bytes after it sit in the other buffer while fill
  // waits at the gate.
  ASSERT_EQ(fs::file_size(file), kChunkPieceBytes);

  http::Request second = makeRequest("PUT", target("PUT", "a.bin", size));
  second.contentLength = size;
  auto waiting = http::testing::spawn(rt_, browserChunkHandler(rt_, dir_.path()), second,
                                      std::make_unique<StringBody>(data));
  // The second PUT at offset 0 finds the stage busy and keeps retrying in untilStageFree, so it
  // has not answered after 300 ms.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

  gate->release();
  for (auto* answer : {&streaming, &waiting}) {
    // After the release both answer 204 with the full size; the second drops its body and reports
    // the length already staged.
    ASSERT_EQ(answer->wait_for(20s), std::future_status::ready);
    auto w = answer->get();
    EXPECT_EQ(w.status, 204) << w.body;
    EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(size));
  }
  EXPECT_EQ(readFile(file), data);
}

// Commits wait for the install lock on the commit thread: more of them than
// the pool has threads still leave the pool to other requests.
TEST_F(BrowserChunkTest, CommitsWaitingForTheInstallLockLeaveThePoolFree) {
  using namespace std::chrono_literals;
  // More commits than twice the pool's threads, so commits that blocked pool threads would leave
  // none for the HEAD requests below.
  const int uploads = 2 * static_cast<int>(rt_.blockingThreads()) + 1;
  for (int i = 0; i < uploads; ++i) {
    ASSERT_EQ(send("PUT", "f" + std::to_string(i), 1, 0, "x").status, 204);
  }
  // Holding fileCommit on the test thread stops every commit at the install lock until the unlock
  // below.
  std::unique_lock held(fileCommit());
  std::vector<std::future<http::testing::RecordingWriter>> commits;
  for (int i = 0; i < uploads; ++i) {
    commits.push_back(http::testing::spawn(rt_, browserChunkHandler(rt_, dir_.path()),
                                           makeRequest("POST", target("POST", "f" + std::to_string(i), 1))));
  }
  // A HEAD opens its stage on the pool. One after another, so that the
  // later ones come when the commits have reached the lock.
  for (int i = 0; i < 3; ++i) {
    auto head = http::testing::spawn(rt_, browserChunkHandler(rt_, dir_.path()),
                                     makeRequest("HEAD", target("HEAD", "other", 5)));
    ASSERT_EQ(head.wait_for(20s), std::future_status::ready) << i;
    EXPECT_EQ(head.get().status, 204);
  }
  // Every commit is still waiting, although the HEAD requests got through.
  for (auto& c : commits) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);

  held.unlock();
  for (int i = 0; i < uploads; ++i) {
    ASSERT_EQ(commits[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(commits[i].get().status, 204);
    EXPECT_EQ(readFile(dir_ / "docs/f" + std::to_string(i)), "x");
  }
}

TEST_F(BrowserChunkTest, SavedFilesGetTheModeOfNewFilesAndStateStaysPrivate) {
  ASSERT_EQ(send("PUT", "a.txt", 5, 0, "hello").status, 204);
  if (testing::kPermissionBits) {
    // The stage's data file is readable and writable by its owner only.
    EXPECT_EQ(modeOf(stageOf("a.txt", 5).file), 0600u);
  }
  ASSERT_EQ(send("POST", "a.txt", 5).status, 204);
  ASSERT_EQ(send("POST", "empty.txt", 0).status, 204);
  for (const char* name : {"docs/a.txt", "docs/empty.txt"}) {
    // Both the renamed data file and the empty file written for size 0 get the mode a new file
    // gets in this process.
    EXPECT_EQ(modeOf(dir_ / name), newFileModeHere()) << name;
  }
  if (!testing::kPermissionBits) return;
  EXPECT_EQ(modeOf(stageOf("a.txt", 5).receipt()), 0600u);
  // The state folders are open to their owner only.
  EXPECT_EQ(modeOf(transfers()), 0700u);
  EXPECT_EQ(modeOf(dir_ / ".mossdrop-sync"), 0700u);
}

TEST_F(BrowserChunkTest, CommitCopiesAcrossFileSystems) {
  const std::string other = testing::otherFileSystem();
  if (other.empty()) GTEST_SKIP() << "no second file system beside " << std::filesystem::temp_directory_path();
  TempDir away(other);
  writeFile(dir_ / "docs/a.bin", "old");
  std::string data(1'500'000, 'x');
  // A stage whose data file is on the other file system, so the rename onto docs/a.bin fails as
  // cross-device and the commit copies instead.
  TransferStage stage{away / (std::string(64, 'b') + ".part"), &stageLocks()[0]};
  // One byte short of the declared size.
  writeFile(stage.file, data.substr(1));

  // commitBrowserUpload requires the stage's lock to be held.
  std::lock_guard lock(*stage.lock);
  auto st = commitBrowserUpload(dir_.path(), "docs/a.bin", stage, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(!st && is(st.error(), errSyncChanged));  // short: nothing copied
  writeFile(stage.file, data);
  st = commitBrowserUpload(dir_.path(), "docs/a.bin", stage, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dir_ / "docs/a.bin"), data);
  EXPECT_EQ(modeOf(dir_ / "docs/a.bin"), newFileModeHere());
  // The copy was renamed into place and the stage's data file removed.
  EXPECT_FALSE(std::filesystem::exists(stage.file));
  EXPECT_TRUE(std::filesystem::exists(stage.receipt()));
  // No copy is left behind in the destination folder.
  EXPECT_TRUE(tempFilesIn(dir_ / "docs").empty());
  // Repeated after success: the receipt answers.
  EXPECT_TRUE(commitBrowserUpload(dir_.path(), "docs/a.bin", stage, static_cast<int64_t>(data.size())));
}

}  // namespace
}  // namespace mossdrop
