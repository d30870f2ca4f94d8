// The server driven over real loopback connections: what no client may do to
// the process, how answers are framed, and what reaches the wire.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "http/test_client.h"
#include "testing/log_capture.h"
#include "http/testing.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "testing/files.h"

namespace mossdrop::http {
namespace {

using namespace std::chrono_literals;
using mossdrop::testing::TempDir;
using mossdrop::testing::writeFile;
using tcp = asio::ip::tcp;
using testing::Answer;
using testing::Client;
using mossdrop::testing::LogCapture;
using testing::parseAnswer;

// Each test builds its own runtime and server on a loopback port the system chooses, and TearDown
// destroys both, so no handler is still running when the test's locals (mutexes, vectors, files)
// go out of scope.
class ServerTest : public ::testing::Test {
 protected:
  // A server on a runtime of its own, with two I/O threads.
  void start(Handler handler, ServerOptions options = ServerOptions()) {
    rt_ = std::make_unique<testing::TestRuntime>(Runtime::Sizes{2, 2});
    server_ = std::make_unique<Server>(*rt_, std::move(handler), options);
    // Port 0 lets the system pick a free port, so tests never depend on a fixed one; port() reads
    // the chosen port back from the first endpoint.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }
  // Afterwards no handler of the server runs any more.
  void stop() {
    // The server goes first, then the runtime: once the runtime is gone no connection coroutine
    // can touch what a handler captured by reference.
    server_.reset();
    rt_.reset();
  }
  // TearDown calls stop even when the test already did; resetting an empty unique_ptr does
  // nothing, so a second stop is harmless.
  void TearDown() override { stop(); }
  uint16_t port() const { return server_->port(); }

  // One request on a new connection; the answer as the server sent it.
  std::string exchange(std::string_view request) {
    // A fresh Client per call, so one exchange never sees bytes left over from another connection.
    Client c(port());
    c.send(request);
    return c.read();
  }
  // The server still answers an ordinary request.
  void expectServing() {
    // Connection: close makes the server end the connection after its answer, so reading to the
    // end yields exactly one answer.
    Answer a = parseAnswer(exchange("GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, 200);
  }

  std::unique_ptr<testing::TestRuntime> rt_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, StopClosesListenersAndConnectionsAndEndsServe) {
  start([](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.write("ok"); });
  auto endpoints = server_->endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].address(), asio::ip::make_address("127.0.0.1"));
  const uint16_t bound = endpoints[0].port();
  EXPECT_NE(bound, 0);

  // A keep-alive connection that stays open after its answer, so only stop() can close it.
  Client idle(bound);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseAnswer(idle.readAnswer(), false).status, 200);

  // serve blocks until stop, so it runs on its own thread; the promise carries its Status back,
  // letting the wait below give up after 10 s instead of hanging.
  std::promise<Status> served;
  std::thread serving([&] { served.set_value(server_->serve()); });
  // stop may run before serve on the other thread has begun waiting; the expected result holds in
  // either order.
  server_->stop();
  auto result = served.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  serving.join();
  auto st = result.get();
  // A Status is false on failure, and a closed server reports the error "http: Server closed"
  // rather than success.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: Server closed");

  // Reading to the end of the idle connection shows that stop closed it.
  idle.read();
  EXPECT_TRUE(idle.closed());
  // The listener closes on its own strand, soon after stop() returned.
  bool refused = false;
  // Up to 200 probes at 50 ms each, about 10 s; a probe that still connects is held briefly and
  // dropped, and the first refused connect proves the listener is gone.
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      Client probe(bound);
      std::this_thread::sleep_for(50ms);
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

// The header limit runs from a request's first byte: a header that stalls
// ends its connection, an idle keep-alive connection stays.
TEST_F(ServerTest, HeaderTimeoutEndsStalledHeadersOnly) {
  ServerOptions options;
  // With a 300 ms limit the stalled header below, which never gets its blank line, is cut off
  // quickly.
  options.headerTimeout = 300ms;
  start([](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.write("ok"); }, options);

  Client stalled(port());
  stalled.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow:");
  // The server writes nothing at all, not even an error status, before closing a header that ran
  // out of time.
  EXPECT_EQ(stalled.read(10s), "");
  EXPECT_TRUE(stalled.closed());

  Client idle(port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseAnswer(idle.readAnswer(), false).body, "ok");
  // Waiting three times the limit between requests shows that idle time after an answer does not
  // count against the header limit.
  std::this_thread::sleep_for(3 * options.headerTimeout);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parseAnswer(idle.readAnswer(), false).body, "ok");
  EXPECT_FALSE(idle.closed());

  // After an idle wait, the limit applies from the next request's first bytes.
  std::this_thread::sleep_for(3 * options.headerTimeout);
  // A new partial header after the idle wait starts the timer at its first byte, and the
  // connection closes within the read's 10 s.
  idle.send("GET / HTTP/1.1\r\nX-Slow:");
  EXPECT_EQ(idle.read(10s), "");
  EXPECT_TRUE(idle.closed());
}

// A body that stops arriving fails its read after the body limit, whatever
// its framing, and the connection ends; one that keeps coming slowly does
// not.
TEST_F(ServerTest, BodyTimeoutEndsStalledBodies) {
  ServerOptions options;
  options.bodyTimeout = 300ms;
  std::mutex mu;
  std::vector<std::string> failures;
  // The handler reads the body in 64-byte pieces; a failed read records its message and returns
  // without answering, and a read of zero bytes marks the body's end.
  start(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        std::string body;
        std::array<char, 64> buf;
        for (;;) {
          auto n = co_await r.body->read(buf);
          if (!n) {
            std::lock_guard lock(mu);
            failures.push_back(n.error().message());
            co_return;
          }
          if (*n == 0) break;
          body.append(buf.data(), *n);
        }
        co_await w.write("body: " + body);
      },
      options);
  // Each case promises more than it sends: Content-Length 10 with only 3 bytes, or one 3-byte
  // chunk with no closing zero chunk, so the body read waits for bytes that never come.
  for (std::string head : {"Content-Length: 10", "Transfer-Encoding: chunked"}) {
    Client stalled(port());
    stalled.send("POST / HTTP/1.1\r\nHost: x\r\n" + head + "\r\n\r\n" +
                 (head.starts_with("Content") ? "abc" : "3\r\nabc\r\n"));
    // The client gets no bytes: the handler returns without writing, and the server closes the
    // connection.
    EXPECT_EQ(stalled.read(10s), "") << head;
    EXPECT_TRUE(stalled.closed()) << head;
  }
  // The handler learns of it just after the client does.
  for (int i = 0; i < 500; ++i) {
    {
      // Poll up to 500 times at 10 ms, about 5 s, until both handlers have recorded their failed
      // read.
      std::lock_guard lock(mu);
      if (failures.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    // Both framings fail with the same message.
    EXPECT_EQ(failures, std::vector<std::string>(2, "read body: no data within the time limit"));
  }
  Client slow(port());
  // Four bytes sent one at a time, each after half the limit: gaps of 150 ms against 300 ms, 600
  // ms in all, so the limit applies to each gap and not to the whole body.
  slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  for (char c : std::string("slow")) {
    std::this_thread::sleep_for(options.bodyTimeout / 2);
    slow.send(std::string(1, c));
  }
  EXPECT_EQ(parseAnswer(slow.readAnswer(), false).body, "body: slow");
}

TEST_F(ServerTest, LongHeadersAreRefusedAndServingGoesOn) {
  std::atomic<int> served = 0;
  start([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    ++served;
    co_await w.write("ok");
  });
  // field(name, n) gives a line of n + 7 bytes; with the request line, Host, Connection and the
  // blank line adding 46, n = 60000 makes a 60053-byte header under 64 KiB (65536), while n =
  // 65533 already makes 65586, over it.
  auto field = [](char name, size_t length) { return fmt::format("X-{}: {}\r\n", name, std::string(length, 'a')); };
  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {field('A', 60000), 200},
      {field('A', 65533), 431},
      {field('A', 65534), 431},
      {field('A', 70000), 431},
      {field('A', 40000) + field('B', 40000), 431},
  };
  // Resetting served per case shows that a refused header never reaches the handler; the two
  // 40000-byte fields show the limit covers the whole header, not each field.
  for (const auto& c : cases) {
    served = 0;
    Answer a = parseAnswer(exchange("GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "Connection: close\r\n\r\n"));
    EXPECT_EQ(a.status, c.status) << c.fields.size();
    EXPECT_EQ(served, c.status == 200 ? 1 : 0) << c.fields.size();
  }
  expectServing();
}

// Client side of a download broken midway: the request, then the client's
// end closed with unread data, which resets the connection while the server
// is still sending the file.
TEST_F(ServerTest, ClientLeavingDuringSendFileEndsOnlyItsConnection) {
  if (platform::underWine()) {
    // Seen on a loaded machine: the send did not fail within 10 s, and the
    // test then waited forever for the unfinished overlapped send.
    GTEST_SKIP() << "under wine a file send to a client that reset the connection may not end";
  }
  TempDir dir;
  // A 32 MiB file, far more than the socket buffers hold, so the send is still running when the
  // client resets.
  writeFile(dir / "big.bin", std::string(32 << 20, 'x'));
  std::promise<Status> sent;
  // Only the first /big send sets the promise; calling set_value a second time would throw.
  std::atomic<bool> first = true;
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path != "/big") {
      co_await w.write("ok");
      co_return;
    }
    auto file = platform::openRead(dir / "big.bin");
    if (!file) co_return;
    auto st = co_await w.sendFile(*file, 0, 32 << 20);
    if (first.exchange(false)) sent.set_value(st);
  });
  {
    Client c(port(), 4096);
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    c.shutdownSend();
    // Receiving some bytes shows the file send had begun before the client closes.
    EXPECT_FALSE(c.readSome().empty());
    c.close();
  }
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The broken send reports a failure Status, not success.
  EXPECT_FALSE(result.get());
  expectServing();
}

TEST_F(ServerTest, InvalidResponseHeaderFieldsNeverReachTheWire) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-Note", "a\r\nSet-Cookie: injected=1"},
      {"X-Note", "a\nSet-Cookie: injected=1"},
      {"X-Note", "a\rSet-Cookie: injected=1"},
      {"X-Note", std::string("a\0injected", 10)},
      {"X-Note\r\nSet-Cookie: injected=1", "a"},
      {"X-Note: injected", "a"},
      {"", "injected"},
  };
  // Each case gets a fresh log capture and server, and stop at the end of the loop body means the
  // handler, which holds c by reference, is gone before c changes.
  for (const auto& c : cases) {
    LogCapture log;
    start([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      // The name or value carries CR, LF, NUL, a colon, or is an empty name; the handler sets it
      // and then writes a body.
      w.header().set(c.name, c.value);
      co_await w.write("secret");
    });
    std::string raw = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Answer a = parseAnswer(raw);
    // The whole answer becomes a 500: neither the field's text nor the handler's body "secret" may
    // appear anywhere in the raw bytes.
    EXPECT_EQ(a.status, 500) << quote(c.name) << " " << quote(c.value);
    EXPECT_EQ(raw.find("injected"), std::string::npos) << quote(raw);
    EXPECT_EQ(raw.find("secret"), std::string::npos) << quote(raw);
    EXPECT_NE(log.all().find("invalid response header field"), std::string::npos) << log.all();
    stop();
  }
}

TEST_F(ServerTest, HandlerExceptionsAreLoggedAndAnswered) {
  LogCapture log;
  start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/alive") {
      co_await w.write("ok");
      co_return;
    }
    // /collected writes a little, which the 500 can still replace; /streamed writes 100 KiB, after
    // which the test expects a 200 header already sent.
    if (r.path == "/collected") co_await w.write("partial");
    if (r.path == "/streamed") co_await w.write(std::string(100 * 1024, 's'));
    throw std::runtime_error("handler exploded " + r.path);
  });
  struct Case {
    std::string path;
    int status;  // 0: the header was out already, so the answer just ends
  } cases[] = {{"/nothing", 500}, {"/collected", 500}, {"/streamed", 0}};
  for (const auto& c : cases) {
    Client client(port());
    client.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Every case ends with the connection closed, whether or not a 500 could still be sent.
    Answer a = parseAnswer(client.read());
    EXPECT_TRUE(client.closed()) << c.path;
    if (c.status != 0) {
      EXPECT_EQ(a.status, c.status) << c.path;
      EXPECT_EQ(a.body, "internal server error\n") << c.path;
    } else {
      EXPECT_EQ(a.status, 200) << c.path;
      // An incomplete answer ends before its framing says the body is whole.
      EXPECT_FALSE(a.complete) << c.path;
    }
    // The exception's message, including the path, is in the log.
    EXPECT_NE(log.all().find("handler exploded " + c.path), std::string::npos) << log.all();
  }
  expectServing();
}

TEST(HandlerTestHelper, HandlerExceptionReachesTheTest) {
  Handler h = [](Request&, ResponseWriter&) -> asio::awaitable<void> {
    throw std::runtime_error("handler exploded");
    co_return;
  };
  Request r = testing::makeRequest("GET", "/");
  // testing::run drives a handler without a server and lets its exception reach the caller,
  // whereas the server catches it and answers 500.
  EXPECT_THROW(testing::run(h, r), std::runtime_error);
}

TEST_F(ServerTest, StreamedAnswersUseFramingTheClientKnows) {
  std::string data;
  // The body grows by "line i\n" until it reaches 100 KiB and is written in 4096-byte slices, so
  // the server cannot declare its length in advance.
  for (int i = 0; data.size() < 100 * 1024; ++i) data += fmt::format("line {}\n", i);
  start([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (size_t pos = 0; pos < data.size(); pos += 4096) co_await w.write(std::string_view(data).substr(pos, 4096));
  });
  struct Case {
    std::string version, connection;
    std::string transferEncoding;
    bool closes;
  } cases[] = {
      {"HTTP/1.0", "", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", "", true},
      {"HTTP/1.1", "", "chunked", false},
  };
  // HTTP/1.0 gets no chunked coding, so the body ends by closing the connection even when
  // keep-alive is asked for; HTTP/1.1 gets chunked and the connection stays open.
  for (const auto& c : cases) {
    Client client(port());
    client.send("GET / " + c.version + "\r\nHost: x\r\n" + c.connection + "\r\n");
    std::string raw = client.readAnswer();
    // Passing client.closed() lets the parser treat the connection's end as the body's end in the
    // HTTP/1.0 cases.
    Answer a = parseAnswer(raw, client.closed());
    EXPECT_EQ(a.status, 200) << c.version << c.connection;
    EXPECT_EQ(a.field("Transfer-Encoding"), c.transferEncoding) << c.version << c.connection;
    EXPECT_EQ(client.closed(), c.closes) << c.version << c.connection;
    EXPECT_TRUE(a.complete) << c.version << c.connection;
    EXPECT_EQ(a.body, data) << c.version << c.connection;
  }
}

TEST_F(ServerTest, BytesWrittenBeforeSendFileAreKept) {
  TempDir dir;
  writeFile(dir / "f.txt", "file-part");
  std::string longPrefix(100 * 1024, 'p');
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // For /short the answer is "head-part " (10 bytes) + "file-part" (9) + " tail" (5) = 24 bytes,
    // the Content-Length the HEAD case expects; /long writes 100 KiB before the file.
    co_await w.write(r.path == "/long" ? std::string_view(longPrefix) : std::string_view("head-part "));
    auto file = platform::openRead(dir / "f.txt");
    if (file) co_await w.sendFile(*file, 0, 9);
    co_await w.write(" tail");
  });
  struct Case {
    std::string method, path;
    std::string body, contentLength;
  } cases[] = {
      {"GET", "/short", "head-part file-part tail", ""},
      {"GET", "/long", longPrefix + "file-part tail", ""},
      {"HEAD", "/short", "", "24"},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Answer a = parseAnswer(client.read());
    EXPECT_EQ(a.status, 200) << c.method << " " << c.path;
    if (c.method == "HEAD") {
      // A HEAD answer has no body but declares the length the GET would have had.
      EXPECT_EQ(a.field("Content-Length"), c.contentLength);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_TRUE(a.complete) << c.method << " " << c.path;
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
  }
}

// A file body sent after its length was declared: a file shorter than that
// never yields an answer that looks whole.
TEST_F(ServerTest, FileBodiesWithADeclaredLength) {
  TempDir dir;
  std::string big(200 * 1024, 'b');
  writeFile(dir / "small.txt", "file-part");
  writeFile(dir / "big.bin", big);
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/alive") co_return;
    auto arg = [&](std::string_view name) { return std::stoll(r.query(name)); };
    auto file = platform::openRead(dir / r.query("f"));
    if (!file) co_return;
    // The handler declares Content-Length itself, from the query, before sendFile.
    w.header().set("Content-Length", r.query("declared"));
    co_await w.sendFile(*file, arg("offset"), arg("length"));
  });
  // small.txt holds 9 bytes, so length 20 with 20 declared can send only 9 and must end
  // incomplete; big.bin from offset 1000 has 203800 bytes left of the 204800 declared, also
  // incomplete.
  struct Case {
    std::string query;
    int status;
    std::string body;
    bool complete;
  } cases[] = {
      {"f=small.txt&offset=0&length=9&declared=9", 200, "file-part", true},
      {"f=small.txt&offset=5&length=4&declared=4", 200, "part", true},
      {"f=small.txt&offset=0&length=20&declared=20", 200, "file-part", false},
      {"f=big.bin&offset=0&length=204800&declared=204800", 200, big, true},
      {"f=big.bin&offset=1000&length=204800&declared=204800", 200, big.substr(1000), false},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send("GET /?" + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Connection: close plus reading to the end means a short file body shows up as an answer cut
    // off by the close, never as a whole one.
    Answer a = parseAnswer(client.read());
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.complete, c.complete) << c.query;
  }
  expectServing();
}

// A request body whose framing the server cannot know must not be run as the
// next request.
TEST_F(ServerTest, UnknownTransferCodingsAreRefused) {
  std::mutex mu;
  std::vector<std::string> paths;
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
    }
    co_await w.write("ok");
  });
  struct Case {
    std::string codings;
    int status;
  } cases[] = {
      {"chunked, identity", 400}, {"identity", 400},      {"gzip", 400},
      {"chunked, chunked", 400},  {"gzip, chunked", 501}, {"", 400},
  };
  for (const auto& c : cases) {
    paths.clear();
    Client client(port());
    // The bytes after the header form a second request; if the server read them as one, /smuggled
    // would appear in paths.
    client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.codings +
                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = client.read(3s);
    Answer a = parseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << c.codings << ": " << quote(raw);
    // Each refusal carries Connection: close and is followed by the connection's end.
    EXPECT_EQ(a.field("Connection"), "close") << c.codings;
    EXPECT_TRUE(client.closed()) << c.codings;
    std::lock_guard lock(mu);
    EXPECT_TRUE(paths.empty()) << c.codings << ": " << paths.front();
  }
  // A chunked body still arrives whole.
  stop();
  std::string body;
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::array<char, 64> buf;
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
    }
    co_await w.write("ok");
  });
  // One chunk "5\r\nhello\r\n", then the zero-size chunk and blank line end the body.
  Answer a = parseAnswer(exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, "hello");
}

}  // namespace
}  // namespace mossdrop::http
