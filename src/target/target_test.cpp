// The target's client, large transfers and conflict copies against a
// scripted main computer on loopback.
#include "target/target.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/random.h"
#include "platform/paths.h"
#include "http/server.h"
#include "http/testing.h"
#include "target/monitor.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace mossdrop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::ResponseWriter;

// Sixty-four hex characters, the length the file-list checks require.
const std::string kDigest(64, 'a');

// A main computer whose answers the test writes.
class FakeMain {
 public:
  using Script = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
  // The server listens on a free loopback port. Each request is recorded and the current script
  // copied under mu, and the script runs outside the lock, so answer() can replace it between
  // requests.
  explicit FakeMain(http::Runtime& rt) {
    server_ = std::make_unique<http::Server>(rt, [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      Script script;
      {
        std::lock_guard lock(mu);
        // The target includes the query string, which the upload checks later inspect.
        requests.push_back(r.method + " " + r.target);
        script = this->script;
      }
      co_await script(r, w);
    });
    // Port 0 lets the system choose a port, and url() reads it back.
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

  std::mutex mu;
  Script script;
  std::vector<std::string> requests;

 private:
  std::unique_ptr<http::Server> server_;
};

// Reads until a zero-byte read, or until an error, which returns whatever arrived before it.
asio::awaitable<std::string> readBody(Request& r) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = co_await r.body->read(buf);
    if (!n || *n == 0) co_return out;
    out.append(buf, *n);
  }
}

// The members initialise in declaration order: the runtime, then the fake main computer, then the
// peer, which needs main.url().
class Target : public ::testing::Test {
 protected:
  http::testing::TestRuntime rt{http::Runtime::Sizes{2, 2}};
  FakeMain main{rt};
  std::unique_ptr<SyncPeer> peer = *SyncPeer::create(rt, main.url(), "key");

  // The script is swapped under main.mu so the server thread never sees it half-assigned.
  void answer(FakeMain::Script script) {
    std::lock_guard lock(main.mu);
    main.script = std::move(script);
  }
};

// The ftp cases with an empty key show that a bad URL is reported before a missing key.
TEST(SyncPeerURL, ChecksTheURLBeforeTheKeyAndNormalisesTheAddress) {
  http::testing::TestRuntime rt;
  struct Case {
    std::string url, key, want;
  } cases[] = {
      {"http://host:8080", "k", "http://host:8080/sync/v1"},
      {"HTTPS://Host/base///", "k", "https://host/base/sync/v1"},
      {"http://host/", "k", "http://host/sync/v1"},
      {"ftp://host", "k", "use an HTTP or HTTPS URL for -sync"},
      {"http:///path", "k", "use an HTTP or HTTPS URL for -sync"},
      {"host:8080", "k", "use an HTTP or HTTPS URL for -sync"},
      {"http://user@host", "k", "use an HTTP or HTTPS URL for -sync"},
      {"http://host/?q=1", "k", "use an HTTP or HTTPS URL for -sync"},
      {"http://host/#f", "k", "use an HTTP or HTTPS URL for -sync"},
      {"ftp://host", "", "use an HTTP or HTTPS URL for -sync"},
      {"http://host", "", "set MOSSDROP_SYNC_KEY or use -sync-key"},
  };
  for (const auto& c : cases) {
    auto peer = SyncPeer::create(rt, c.url, c.key);
    EXPECT_EQ(peer ? (*peer)->address() : peer.error().message(), c.want) << c.url;
  }
  // A space becomes +, reserved and non-ASCII bytes are percent-encoded, and ~ is kept.
  EXPECT_EQ(queryEscape("a b&c/ü~"), "a+b%26c%2F%C3%BC~");
}

TEST_F(Target, RefusalsQuoteAtMost256TrimmedBytesAndRedirectsAreNotFollowed) {
  answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
    co_await w.write("  moved elsewhere\n");
  });
  auto r = peer->request("GET", "/manifest", "", "", "");
  ASSERT_FALSE(r);
  // The quoted body is trimmed of its leading spaces and trailing newline.
  EXPECT_EQ(r.error().message(), "main computer returned 302 Found: moved elsewhere");
  // A single recorded request shows the 302 was not followed to /elsewhere.
  EXPECT_EQ(main.requests.size(), 1u);

  answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.writeHeader(409);
    co_await w.write(std::string(1000, 'x'));
  });
  r = peer->request("GET", "/file", "a", "", "");
  ASSERT_FALSE(r);
  // The 1000-byte refusal body is cut to 256 bytes.
  EXPECT_EQ(r.error().message(), "main computer returned 409 Conflict: " + std::string(256, 'x'));
}

TEST_F(Target, ManifestsThatFailValidationAreRefused) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"id":")" + std::string(63, 'a') + R"(","files":{}})", "invalid sync file list"},
      {R"({"id":")" + std::string(64, 'a') + R"(","files":null})", "invalid sync file list"},
      {R"({"id":")" + std::string(64, 'a') + R"("})", "invalid sync file list"},
      {R"({"id":")" + std::string(64, 'a') + R"(","files":{"a.txt":")" + std::string(63, 'b') + R"(g"}})",
       "invalid file digest for \"a.txt\""},
      {R"({"id":")" + std::string(64, 'a') + R"(","files":{"a.txt":")" + std::string(64, 'b') +
           R"("},"large":{"a.txt":5},"chunks":true,"extra":1})",
       ""},
  };
  // Only the last case is valid. Its unknown "extra" field is ignored, and Large and Chunks are
  // read from it.
  for (const auto& c : cases) {
    answer([body = c.body](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.write(body); });
    auto m = peer->manifest();
    EXPECT_EQ(m ? "" : m.error().message(), c.want) << c.body;
    if (m) {
      EXPECT_EQ(m->Files.at("a.txt"), std::string(64, 'b'));
      EXPECT_EQ(m->Large.at("a.txt"), 5);
      EXPECT_TRUE(m->Chunks);
    }
  }
}

TEST_F(Target, RequestsCarryTheFormEncodedPathTheKeyAndBothDigests) {
  testing::TempDir dir;
  testing::writeFile(dir / "empty", "");
  std::string seen;
  answer([&seen](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    seen = fmt::format("{} {} len={} body={} auth={} before=[{}] after=[{}] has-before={}", r.method, r.rawQuery,
                       r.contentLength, body, r.headers.get("Authorization"), r.headers.get("X-Sync-Before"),
                       r.headers.get("X-Sync-After"), r.headers.has("X-Sync-Before"));
    w.writeHeader(204);
  });
  auto file = platform::openRead(dir / "empty");
  ASSERT_TRUE(file);
  // A change is running, so a counting reader would set Size. It stays -1 because an empty file
  // gets no reader.
  peer->progress().begin({"a b&c", kDigest, "", true, false});
  ASSERT_TRUE(peer->request("PUT", "/file", "a b&c", "", kDigest, &*file));
  // X-Sync-Before is sent even though it is empty, as has-before=true shows.
  EXPECT_EQ(seen, "PUT path=a+b%26c len=0 body= auth=Bearer key before=[] after=[" + kDigest + "] has-before=true");
  EXPECT_EQ(peer->progress().sample().report.Size, -1);  // an empty file has no counting reader
}

// At exactly 8000 ms and 2000 ms the size is unchanged, so both thresholds are strict. The 8 MiB
// and 64 KiB cases show the bounds.
TEST(AdjustChunk, DoublesBelowTwoSecondsHalvesAboveEightWithinBounds) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t size;
    milliseconds elapsed;
    int64_t want;
  } cases[] = {
      {1048576, milliseconds(100), 2097152},  {1048576, milliseconds(9000), 524288},
      {1048576, milliseconds(8000), 1048576}, {1048576, milliseconds(2000), 1048576},
      {8388608, milliseconds(1), 8388608},    {65536, milliseconds(60000), 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(adjustChunk(c.size, c.elapsed), c.want) << c.size;
}

// For 5000000 bytes, HEAD finds offset 0, then PUTs run at 1 MiB, 2 MiB and the remaining 5000000
// - 3145728 = 1854272 bytes, and POST commits. Each fast PUT doubles the chunk: 1, 2, 4, then 8
// MiB.
TEST_F(Target, LargeUploadsGrowTheChunkAndCommitWithPost) {
  testing::TempDir dir;
  std::string content(5000000, '\0');
  // Bytes vary with position, so a chunk stored at the wrong offset would break the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testing::writeFile(dir / "big", content);
  std::string stored;
  std::vector<std::string> calls;
  answer([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    // The fake appends only a PUT whose offset equals what it holds, and it always acknowledges
    // its stored length.
    if (r.method == "PUT" && r.query("offset") == std::to_string(stored.size())) stored += body;
    calls.push_back(fmt::format("{} {} {}", r.method, r.query("offset"), body.size()));
    w.header().set("X-Transfer-Offset", std::to_string(stored.size()));
    w.writeHeader(204);
  });
  auto file = platform::openRead(dir / "big");
  ASSERT_TRUE(file);
  SyncChange change{"docs/big.iso", sha256Hex(content), "", true, false};
  ASSERT_TRUE(uploadLarge(*peer, change, *file, 5000000));
  EXPECT_EQ(calls, (std::vector<std::string>{"HEAD 0 0", "PUT 0 1048576", "PUT 1048576 2097152",
                                             "PUT 3145728 1854272", "POST 0 0"}));
  EXPECT_TRUE(stored == content);
  EXPECT_EQ(peer->uploadChunk, 8388608);
  EXPECT_EQ(main.requests[1].substr(0, main.requests[1].find('?') + 1), "PUT /sync/v1/chunks?");
  // The query keys come in the order offset, path, size, with the path form-encoded.
  EXPECT_NE(main.requests[1].find("?offset=0&path=docs%2Fbig.iso&size=5000000"), std::string::npos);

  // An acknowledgment that is missing or beyond the size fails, and a
  // failed chunk halves the next one.
  answer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // An acknowledged offset one past the 5000000-byte size must be refused.
    w.header().set("X-Transfer-Offset", "5000001");
    w.writeHeader(204);
    co_return;
  });
  auto st = uploadLarge(*peer, change, *file, 5000000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid upload acknowledgment for \"docs/big.iso\"");
  answer([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("X-Transfer-Offset", "0");
    if (r.method == "PUT") w.writeHeader(500);
    w.writeHeader(204);
    co_return;
  });
  EXPECT_FALSE(uploadLarge(*peer, change, *file, 5000000));
  // The chunk size lives on the peer across calls. The failed PUT halves 8388608 to 4194304.
  EXPECT_EQ(peer->uploadChunk, 4194304);
}

// The request asks for 10 bytes at offset 10 of a 100-byte file. Only a 206 answer with exactly
// "bytes 10-19/100" and a 10-byte body passes. A body that is short or long by one byte yields
// "unexpected EOF".
TEST_F(Target, RangeAnswersAreCheckedExactly) {
  struct Case {
    int status;
    std::string contentRange;
    size_t bodySize;
    std::string want;
  } cases[] = {
      {206, "bytes 10-19/100", 10, ""},
      {200, "", 100, "main computer did not return the requested byte range for \"f\""},
      {206, "bytes 10-19/101", 10, "main computer did not return the requested byte range for \"f\""},
      {206, "bytes 10-19/100", 9, "unexpected EOF"},
      {206, "bytes 10-19/100", 11, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    answer([&c](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      if (!c.contentRange.empty()) w.header().set("Content-Range", c.contentRange);
      w.writeHeader(c.status);
      co_await w.write(std::string(c.bodySize, 'x'));
    });
    std::string data;
    auto got = downloadPart(*peer, "f", 10, 100, 10, data);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.status << " " << c.contentRange << " " << c.bodySize;
  }
}

TEST_F(Target, ConflictCopiesGetAFolderEachAndAChangedFileLeavesNone) {
  testing::TempDir dir;
  testing::writeFile(dir / "a/report.txt", "first");
  testing::writeFile(dir / "b/report.txt", "second");
  // stateDir starts empty and is filled from the tree's own state folder.
  SyncTarget target{newSyncTree(dir.path(), ""), peer.get(), ""};
  target.stateDir = *target.tree.stateDir();
  testing::LogCapture log;
  // The digest must match the file's current content for the copy to be made.
  ASSERT_TRUE(target.saveConflict("a/report.txt", sha256Hex("first")));
  ASSERT_TRUE(target.saveConflict("b/report.txt", sha256Hex("second")));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(target.stateDir)) {
    if (e.path().filename().string().starts_with("conflict-")) {
      copies.push_back(testing::readFile((e.path() / "report.txt").string()));
    }
  }
  std::ranges::sort(copies);
  EXPECT_EQ(copies, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(log.has("both computers changed \"a/report.txt\"; saved the target copy to " +
                      platform::joinPath(target.stateDir, "conflict-")));

  testing::writeFile(dir / "a/report.txt", "changed since planning");
  // The file no longer matches the planned digest, so the call fails with errSyncChanged.
  auto st = target.saveConflict("a/report.txt", sha256Hex("first"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errSyncChanged));
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(target.stateDir)) folders += e.is_directory() ? 1 : 0;
  // Still two folders: the failed copy left none behind.
  EXPECT_EQ(folders, 2u);
}

TEST_F(Target, TheReporterPostsAboutFiveTimesASecondUnderOneTargetID) {
  std::mutex mu;
  std::vector<std::string> ids;
  std::string lastBody;
  answer([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    std::lock_guard lock(mu);
    ids.emplace_back(r.headers.get("X-Sync-Target"));
    lastBody = body;
    w.writeHeader(204);
  });
  peer->progress().phase("idle");
  // The reporter keeps posting until the runtime stops.
  startMonitor(*peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  rt.stop();  // the reporter runs until the runtime stops
  // At five posts a second, 1.1 s gives about 5. The bounds of 3 to 6 allow for timing.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_LE(ids.size(), 6u);
  EXPECT_EQ(ids.front().size(), 64u);
  // Every post carries the same 64-character target ID.
  EXPECT_EQ(std::ranges::count(ids, ids.front()), static_cast<long>(ids.size()));
  // Only phase() was called, so every count is 0, and Size keeps the report's default of 0. No
  // bytes moved, so both rates are 0.
  EXPECT_EQ(lastBody,
            R"({"phase":"idle","uploadQueued":0,"downloadQueued":0,"deleteQueued":0,"completed":0,"failed":0,)"
            R"("active":"","bytes":0,"size":0,"uploadRate":0,"downloadRate":0})");
}

TEST(Reporter, WithTheMainComputerDownItLogsAtMostEveryTwoSeconds) {
  http::testing::TestRuntime rt;
  // A port that nothing listens on: take one and close it.
  uint16_t port;
  {
    // The server is destroyed at the end of this block, so its port is closed again before the
    // peer uses it.
    http::Server s(rt, [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(s.listen("127.0.0.1:0"));
    port = s.port();
  }
  auto peer = *SyncPeer::create(rt, fmt::format("http://127.0.0.1:{}", port), "key");
  // One queued upload makes the log line read "1 queued".
  peer->progress().queue({{"a", kDigest, "", true, false}});
  testing::LogCapture log;
  startMonitor(*peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // Over 3 seconds, logging at most every two seconds allows one or two lines.
  size_t lines = log.matching("1 queued, 0 completed").size();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  rt.stop();
}

}  // namespace
}  // namespace mossdrop
