/*
 * Exercises the sync route pieces through their handlers: the key guard, the host ID file, the
 * upload handler and the manifest handler. Most tests build a handler and drive one request
 * through http::testing::run, then check the RecordingWriter's status, headers and body along with
 * the files left in a temporary folder. The manifest test spawns its handlers on an io_context run
 * by a thread of its own. It holds the first scan inside its observer so that the other requests
 * pile up behind it, and it releases the scan only after all of them wait.
 */
#include "syncproto/routes.h"

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/random.h"
#include "http/testing.h"
#include "testing/files.h"
#include "syncproto/key.h"
#include "testing/log_capture.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;
using http::testing::makeRequest;
using http::testing::run;
using http::testing::StringBody;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::tempFilesIn;
using testing::writeFile;

TEST(SyncKeyTest, OnlyTheExactHeaderPasses) {
  int served = 0;
  http::Handler guarded = requireSyncKey("s3cret", [&served](http::Request&, http::ResponseWriter& w) {
    ++served;
    w.writeHeader(204);
    // The lambda is not a coroutine itself, so it returns a coroutine that finishes at once; the
    // 204 is already written by then.
    return []() -> boost::asio::awaitable<void> { co_return; }();
  });
  // std::nullopt sends no Authorization header at all, unlike "", which sends an empty one; only
  // "Bearer " and the exact key, case and single space included, gets 204.
  struct Case {
    std::string name;
    std::optional<std::string> header;
    int status;
  } cases[] = {
      {"no header", std::nullopt, 401},
      {"empty", "", 401},
      {"another key", "Bearer s3creT", 401},
      {"a longer key", "Bearer s3cret2", 401},
      {"lower-case bearer", "bearer s3cret", 401},
      {"two spaces", "Bearer  s3cret", 401},
      {"the key alone", "s3cret", 401},
      {"the key", "Bearer s3cret", 204},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the check that the key never reaches the log covers this
    // request only.
    LogCapture log;
    http::Request r = makeRequest("PUT", "/sync/v1/file?path=a");
    if (c.header) r.headers.add("Authorization", *c.header);
    // The change in served shows whether the inner handler ran for this case: 1 for 204, 0 for
    // every refusal.
    int before = served;
    auto w = run(guarded, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(served - before, c.status == 204 ? 1 : 0) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(w.body, "invalid sync key\n") << c.name;
    }
    EXPECT_TRUE(log.matching("s3cret").empty()) << c.name;
  }
}

TEST(HostIDTest, CreatedOnceAndChecked) {
  TempDir dir;
  auto first = loadHostID(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(dir / "host-id"), *first);
  // File modes are checked only where the platform has permission bits.
  if (testing::kPermissionBits) {
    EXPECT_EQ(testing::modeOf(dir / "host-id"), 0600u);
  }
  // value_or("") turns a failed second load into a mismatch instead of an exception.
  EXPECT_EQ(loadHostID(dir.path()).value_or(""), *first);

  const std::string id(64, 'c');
  // Upper-case digits are returned as stored; a line feed, a leading space, 63 or 65 digits and a
  // non-hexadecimal digit all fail, since the content is never trimmed.
  struct Case {
    std::string name, content;
    std::string want;  // "": a new ID; "!": "invalid sync host ID"
  } cases[] = {
      {"stored", id, id},
      {"upper case", std::string(64, 'C'), std::string(64, 'C')},
      {"empty", "", ""},
      {"a line feed after it", id + "\n", "!"},
      {"a space before it", " " + id, "!"},
      {"63 digits", std::string(63, 'c'), "!"},
      {"65 digits", std::string(65, 'c'), "!"},
      {"not hexadecimal", std::string(63, 'c') + "g", "!"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "host-id", c.content);
    auto got = loadHostID(dir.path());
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "invalid sync host ID") << c.name;
      // A refused ID leaves the file as it was: loadHostID writes only when the content read is
      // empty.
      EXPECT_EQ(readFile(dir / "host-id"), c.content) << c.name;
    } else if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name;
      // Empty content gets a fresh 64-digit ID, which is then written over the empty file.
      EXPECT_EQ(got->size(), 64u) << c.name;
      EXPECT_EQ(readFile(dir / "host-id"), *got) << c.name;
    } else {
      EXPECT_EQ(got.value_or(""), c.want) << c.name;
    }
  }

  // A folder in its place reads as no ID; the new one cannot be stored.
  testing::fs::remove(dir / "host-id");
  testing::fs::create_directory(dir / "host-id");
  EXPECT_FALSE(loadHostID(dir.path()));
}

// put sends data in pieces of piece bytes with Content-Length declared (-1: none) and no
// X-Sync-Before, so docs/f.bin must not exist yet.
class SyncUploadTest : public ::testing::Test {
 protected:
  http::testing::RecordingWriter put(const std::string& data, int64_t declared, size_t piece, bool breakAtEnd,
                                     const std::string& after) {
    StringBody body(data, piece);
    // With breakAtEnd the body fails where it would end, which the test below expects as a 500 and
    // one "unexpected EOF" log line.
    if (breakAtEnd) body.failAtEnd();
    http::Request r = makeRequest("PUT", "/sync/v1/file?path=docs/f.bin", &body);
    r.contentLength = declared;
    r.headers.add("X-Sync-After", after);
    return run(handler_, r);
  }

  http::testing::TestRuntime rt_;
  TempDir dir_;
  // Member order matters: dir_ must exist before tree_ is built from its path, and handler_ keeps
  // rt_ by reference and its own copy of tree_.
  SyncTree tree_ = newSyncTree(dir_.path(), "");
  http::Handler handler_ = syncUploadHandler(rt_, tree_);
};

TEST_F(SyncUploadTest, BodiesStreamIntoTheTree) {
  std::string big(300 * 1024 + 7, '\0');
  // A pattern of period 253, which fits neither piece size (7,168 and 5,000 leave remainders 84
  // and 193), so a lost or repeated piece changes the file.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  // The empty file declares 0 bytes, so prefetch allocates no buffer and marks the body ended at
  // once. The 307,207-byte cases go past the 65,536 prefetched bytes, and the pool then reads the
  // rest through the connection's executor, with and without a declared length.
  struct Case {
    std::string name, data;
    bool declared;
    size_t piece;
  } cases[] = {
      {"empty file", "", true, 1},
      {"small, declared", "hello", true, 2},
      {"beyond the first buffer, declared", big, true, 7 * 1024},
      {"beyond the first buffer, chunked", big, false, 5000},
  };
  for (const auto& c : cases) {
    // Each case replaces the previous one's file, so X-Sync-Before carries the current digest, or
    // "" when no file exists yet.
    std::string current = testing::fs::exists(dir_ / "docs/f.bin") ? sha256Hex(readFile(dir_ / "docs/f.bin")) : "";
    StringBody body(c.data, c.piece);
    http::Request r = makeRequest("PUT", "/sync/v1/file?path=docs/f.bin", &body);
    r.contentLength = c.declared ? static_cast<int64_t>(c.data.size()) : -1;
    r.headers.add("X-Sync-Before", current);
    r.headers.add("X-Sync-After", sha256Hex(c.data));
    auto w = run(handler_, r);
    EXPECT_EQ(w.status, 204) << c.name << ": " << w.body;
    EXPECT_EQ(readFile(dir_ / "docs/f.bin"), c.data) << c.name;
    // No staged copy may be left beside the installed file.
    EXPECT_TRUE(tempFilesIn(dir_ / "docs").empty()) << c.name;
  }
}

TEST_F(SyncUploadTest, BrokenOrWrongBodiesChangeNothing) {
  std::string data(100 * 1024, 'x');
  LogCapture log;
  auto w = put(data, -1, 4096, true, sha256Hex(data));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(log.matching("unexpected EOF").size(), 1u);
  // A complete body whose digest differs from X-Sync-After answers 409; neither attempt may leave
  // a file or a staged copy.
  w = put(data, static_cast<int64_t>(data.size()), 4096, false, sha256Hex("other"));
  EXPECT_EQ(w.status, 409);
  EXPECT_FALSE(testing::fs::exists(dir_ / "docs/f.bin"));
  EXPECT_TRUE(tempFilesIn(dir_ / "docs").empty());
}

// Twenty requests that arrive while a scan runs cost one more scan, not
// twenty: waiting for the next scan holds no thread of the blocking pool
// (it has four).
TEST(SyncManifestTest, ConcurrentRequestsShareTheNextScan) {
  TempDir dir;
  writeFile(dir / "a.txt", "a");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Stops the first scan after it hashed a file until the test lets it go on.
  class Pause final : public ScanObserver {
   public:
    std::function<void()> then;
    std::atomic<int> scans{0};
    void scanBegun() override { ++scans; }
    void fileHashed(const std::string&, int64_t) override { then(); }
  } pause;
  SyncTree tree = newSyncTree(dir.path(), "");
  tree.scans = std::make_shared<SyncScanCache>(nullptr, &pause);
  // Only the first hashed file blocks: once inside is set, later calls return at once, so the next
  // scan runs freely.
  pause.then = [&] {
    std::unique_lock lock(mu);
    if (inside) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  http::testing::TestRuntime rt;
  http::Handler handler = syncManifestHandler(rt, tree, std::string(64, 'e'));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // The handlers run on this thread so the test thread can wait for and release the held scan.
  std::thread ioThread([&io] { io.run(); });
  http::Request first = makeRequest("GET", "/sync/v1/manifest");
  http::testing::RecordingWriter firstAnswer;
  boost::asio::co_spawn(io, handler(first, firstAnswer), boost::asio::detached);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  // b.txt appears only after the first scan has hashed a file, so only a later scan may list it;
  // the first answer must not.
  writeFile(dir / "b.txt", "b");
  constexpr int kRequests = 20;
  std::vector<http::Request> requests;
  for (int i = 0; i < kRequests; ++i) requests.push_back(makeRequest("GET", "/sync/v1/manifest"));
  std::vector<http::testing::RecordingWriter> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(io, handler(requests[i], answers[i]), boost::asio::detached);
  }
  // Polls up to 30,000 times at 1 ms, about 30 seconds, until all twenty requests are in the
  // cache's waiting list, read under waitMu.
  bool queued = false;
  for (int spins = 0; spins < 30000 && !queued; ++spins) {
    {
      std::lock_guard lock(tree.scans->waitMu);
      queued = tree.scans->waiting.size() == kRequests;
    }
    if (!queued) std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Dropping the work guard lets io.run return once every handler has finished, so join waits for
  // all twenty-one answers.
  work.reset();
  ioThread.join();

  ASSERT_TRUE(queued) << "requests did not all wait for the next scan";
  // Two scans: the held one and the single next scan that the twenty requests share.
  EXPECT_EQ(pause.scans, 2);
  EXPECT_EQ(firstAnswer.body.find("b.txt"), std::string::npos);
  for (const auto& w : answers) {
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"id":")" + std::string(64, 'e') + R"(","files":{"a.txt":")" + sha256Hex("a") +
                          R"(","b.txt":")" + sha256Hex("b") + R"("},"ignore":{},"chunks":true})" "\n");
  }
}

}  // namespace
}  // namespace mossdrop
