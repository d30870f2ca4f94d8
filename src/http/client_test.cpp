/*
 * Tests the HTTP client against three servers: the project's own server on a loopback port
 * (Backend, shared by every test and never stopped), a raw TCP server that runs a script on each
 * connection (ScriptedServer), and a Python TLS proxy in front of Backend for HTTPS. Each test
 * drives its own io_context through await or fetch, which run it only until one coroutine ends, so
 * the client's work runs on the test's thread between calls. Bodies are pattern bytes whose value
 * depends on their position, so servers and tests can check streamed bytes without holding copies.
 * Connection reuse is measured by the distinct client addresses Backend saw, or by the connections
 * ScriptedServer accepted.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "http/testing.h"
#include "platform/system.h"

namespace mossdrop::http {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Body bytes that repeat at no buffer size used here, so a lost, doubled or
// misplaced piece shows.
char patternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Builds a whole expected body in memory for comparisons; the streaming sides make the same bytes
// one at a time through patternByte.
std::string pattern(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = patternByte(i);
  return s;
}

// size pattern bytes, made as they are read, in pieces of at most piece.
class PatternBody final : public BodyReader {
 public:
  // size is the total; piece caps each read so the client sees many short reads. For example,
  // 300000 bytes with piece 7000 take 43 reads (42 of 7000, one of 6000) and then a read of 0.
  PatternBody(uint64_t size, size_t piece) : size_(size), piece_(piece) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    // Takes the smallest of the buffer, the piece and what is left; once pos_ reaches size_ this
    // is 0, which the caller takes as the end of the body, and every later read returns 0 as well.
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), piece_, size_ - pos_}));
    for (size_t i = 0; i < n; ++i) buf[i] = patternByte(pos_ + i);
    pos_ += n;
    co_return n;
  }

 private:
  uint64_t size_;
  size_t piece_;
  uint64_t pos_ = 0;
};

// Runs task to its end on io, which runs only while it does.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  // Filled only when the spawned coroutine completes.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // The same io_context is run again by each call, and a context whose run has returned stays
  // stopped until restart, so without this every run after the first would return at once.
  io.restart();
  io.run();
  return std::move(*out);
}

// Appends every read until one returns 0; a failed read ends it with that error and discards what
// was gathered.
asio::awaitable<Result<std::string>> readAll(BodyReader& body) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
}

// The response's fields with the body drained into a string, so the response and its reader can be
// dropped.
struct Answer {
  int status = 0;
  std::string reason;
  Headers headers;
  int64_t contentLength = -1;
  std::string body;
};

// Sends the request and reads the whole answer.
asio::awaitable<Result<Answer>> sendAndRead(Client& client, const ClientRequest& req) {
  auto response = co_await client.send(req);
  if (!response) co_return fail(response.error());
  auto body = co_await readAll(*response->body);
  if (!body) co_return fail(body.error());
  // The body was read to its end before the response is dropped here, which under client.h's rules
  // gives the connection back for reuse.
  co_return Answer{response->status, response->reason, response->headers, response->contentLength, std::move(*body)};
}

Result<Answer> fetch(asio::io_context& io, Client& client, const ClientRequest& req) {
  return await(io, sendAndRead(client, req));
}

// A 20 s default lets a test that hangs fail with a time limit instead of blocking forever.
ClientRequest request(std::string method, std::string url, std::chrono::milliseconds timeout = 20s) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}


// The error goes into ec, so a cancelled or failed wait just ends the sleep without an exception.
asio::awaitable<void> sleepFor(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The project's server on a free loopback port, serving the routes below and
// noting every client address it sees. It serves until the process ends.
class Backend {
 public:
  // A function-local static, built once on first use even when tests call this from several
  // threads, and never deleted.
  static Backend& get() {
    static Backend* backend = new Backend();  // the server thread uses it until the end
    return *backend;
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  // The connections seen since the last reset.
  size_t connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }
  // Backend is shared by all tests in the process, so tests that count connections call this
  // first.
  void reset() {
    std::lock_guard lock(mu_);
    peers_.clear();
  }

  int port = 0;
  // Atomic because handlers run on the server's threads while tests read it.
  std::atomic<int> elsewhereHits = 0;

 private:
  // rt_ is declared first, so it is built before the constructor body makes server_ on it.
  testing::TestRuntime rt_{Runtime::Sizes{2, 2}};
  std::unique_ptr<Server> server_;

  Backend() {
    server_ = std::make_unique<Server>(rt_, [this](Request& r, ResponseWriter& w) { return handle(r, w); });
    // When listen fails, port stays 0 and every test that uses Backend stops at its
    // ASSERT_NE(port, 0).
    if (!server_->listen("127.0.0.1:0")) return;
    // Listening on port 0 lets the system choose a free port; this reads the chosen one back.
    port = server_->port();
    server_->start();
  }

  asio::awaitable<void> handle(Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      // Noted before routing, so every request counts, including those answered with 404.
      peers_.insert(r.remoteAddr);
    }
    if (r.path == "/hello") {
      co_await w.write("hello");
    } else if (r.path == "/bytes") {
      // ?n=size: pattern bytes, chunked unless &length=1 declares the size.
      uint64_t n = std::stoull(r.query("n"));
      // Setting Content-Length before the first write gives a sized body; without it the tests
      // expect chunked framing and a contentLength of -1.
      if (r.query("length") == "1") w.header().set("Content-Length", std::to_string(n));
      std::string piece;
      for (uint64_t pos = 0; pos < n; pos += piece.size()) {
        // Pieces of 64 KiB with a shorter last one; n=200000 writes three pieces of 65536 (196608
        // bytes) and then 3392.
        piece.resize(static_cast<size_t>(std::min<uint64_t>(n - pos, 64 * 1024)));
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternByte(pos + i);
        // Stops as soon as a write fails, for instance after the client dropped the answer early.
        if (!co_await w.write(piece)) co_return;
      }
    } else if (r.path == "/sink") {
      // Checks the body against the pattern: "<bytes> intact" or "... damaged".
      std::vector<char> buf(100'000);
      uint64_t total = 0;
      bool intact = true;
      for (;;) {
        auto n = co_await r.body->read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        // Compares against the overall position total+i, so a byte shifted across read boundaries
        // shows; once false, intact stays false.
        for (size_t i = 0; i < *n; ++i) intact = intact && buf[i] == patternByte(total + i);
        total += *n;
      }
      co_await w.write(fmt::format("{} {}", total, intact ? "intact" : "damaged"));
    } else if (r.path == "/redirect") {
      w.header().set("Location", "/elsewhere");
      // The status goes out before the body; the test expects the reason phrase "Found" with it.
      w.writeHeader(302);
      co_await w.write("moved\n");
    } else if (r.path == "/elsewhere") {
      ++elsewhereHits;
      co_await w.write("here");
    } else if (r.path == "/stall") {
      // Used both for a GET and for a 64 MiB PUT, so the client's time limit is tried while it
      // waits for an answer and while its sending is held up.
      co_await sleepFor(60s);  // reads nothing and answers nothing
    } else if (r.path == "/stall-body") {
      // Declares 1000 bytes but sends 10, so the header and the first bytes arrive and the
      // client's body read then waits.
      w.header().set("Content-Length", "1000");
      co_await w.write("0123456789");
      co_await sleepFor(60s);
    } else {
      co_await plainError(w, 404, "not found");
    }
  }

  std::mutex mu_;  // guards peers_
  std::set<std::string> peers_;
};

// Five GETs, a HEAD, a 300000-byte upload and a chunked 200000-byte download must share one
// connection, because each answer is read to its end; a HEAD answer has no body to wait for.
TEST(Client, ReusesOneConnectionForAnswersReadToTheirEnd) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  backend.reset();
  asio::io_context io;
  Client client(io.get_executor());

  for (int i = 0; i < 5; ++i) {
    auto a = fetch(io, client, request("GET", backend.url("/hello")));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->body, "hello");
  }
  auto head = fetch(io, client, request("HEAD", backend.url("/hello")));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->body, "");
  PatternBody upload(300'000, 7'000);
  auto put = request("PUT", backend.url("/sink"));
  put.body = &upload;
  put.contentLength = 300'000;
  auto sunk = fetch(io, client, put);
  ASSERT_TRUE(sunk) << sunk.error().message();
  EXPECT_EQ(sunk->body, "300000 intact");
  auto chunked = fetch(io, client, request("GET", backend.url("/bytes?n=200000")));
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->body.size(), 200'000u);
  EXPECT_EQ(backend.connections(), 1u);

  // An answer dropped before its end takes its connection along.
  auto partial = await(io, [&]() -> asio::awaitable<Status> {
    // Only 1024 of 1000000 bytes are read; the response is dropped when this coroutine returns, so
    // its connection is closed and the next fetch needs a second one.
    auto response = co_await client.send(request("GET", backend.url("/bytes?n=1000000")));
    if (!response) co_return fail(response.error());
    std::vector<char> buf(1024);
    auto n = co_await response->body->read(buf);
    if (!n) co_return fail(n.error());
    co_return Status{};
  }());
  ASSERT_TRUE(partial) << partial.error().message();
  auto after = fetch(io, client, request("GET", backend.url("/hello")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(backend.connections(), 2u);
}

TEST(Client, ReturnsARedirectWithoutFollowingIt) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  asio::io_context io;
  Client client(io.get_executor());
  auto a = fetch(io, client, request("GET", backend.url("/redirect")));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 302);
  EXPECT_EQ(a->reason, "Found");
  EXPECT_EQ(a->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(a->body, "moved\n");
  // Zero hits on /elsewhere show the Location header was not followed.
  EXPECT_EQ(backend.elsewhereHits, 0);
}

// Every case has a 300 ms limit, set either on the request or on the client; the other side is 1 h
// or 0, so only the 300 ms limit can end the exchange.
TEST(Client, TimeLimitCoversTheWholeExchange) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    uint64_t upload;   // bytes sent as the body
    bool clientLimit;  // the limit is the client's, not the request's
    bool answered;     // the header arrives, the body stalls
  };
  const Case cases[] = {
      {"no answer", "GET", "/stall", 0, false, false},
      {"no answer, client's limit", "GET", "/stall", 0, true, false},
      {"server stops reading the body", "PUT", "/stall", 64 << 20, false, false},
      {"body stalls midway", "GET", "/stall-body", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answered && platform::underWine()) {
      // The stalled body's header has to arrive well within the 300 ms
      // limit, which wine's emulated sockets do not promise.
      continue;
    }
    asio::io_context io;
    // Since the earlier of both limits applies, the 1 h client limit leaves the request's 300 ms
    // in charge.
    Client client(io.get_executor(), ClientOptions{.timeout = c.clientLimit ? 300ms : 1h});
    auto req = request(c.method, backend.url(c.path), c.clientLimit ? 0ms : 300ms);
    PatternBody body(c.upload, 64 * 1024);
    if (c.upload > 0) {
      req.body = &body;
      req.contentLength = static_cast<int64_t>(c.upload);
    }
    auto got = await(io, [&]() -> asio::awaitable<Result<Answer>> {
      auto response = co_await client.send(req);
      if (!response) co_return fail(response.error());
      Answer a{response->status, response->reason, {}, response->contentLength, {}};
      auto text = co_await readAll(*response->body);
      // Marks errors that arrive while reading the body, so the last check tells a body stall
      // (status 200 seen) from a time-out before any header.
      if (!text) co_return fail(Error::context(text.error(), fmt::format("after status {}", a.status)));
      co_return a;
    }());
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), errTimeLimit)) << got.error().message();
    EXPECT_EQ(got.error().message().starts_with("after status 200"), c.answered) << got.error().message();
  }
}

TEST(Client, StreamsBodiesOfSomeMegabytes) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  // 5 << 20 is 5242880 bytes, sent both ways; the upload pulls its body in 1 MiB pieces.
  constexpr uint64_t kSize = 5 << 20;
  asio::io_context io;
  Client client(io.get_executor());
  const std::string expected = pattern(kSize);
  for (bool declared : {false, true}) {
    // declared=false asks for chunked framing, declared=true for a Content-Length header.
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    auto a =
        fetch(io, client, request("GET", backend.url(fmt::format("/bytes?n={}&length={}", kSize, declared ? 1 : 0))));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->contentLength, declared ? static_cast<int64_t>(kSize) : -1);
    EXPECT_TRUE(a->body == expected) << "body of " << a->body.size() << " bytes differs";
  }
  PatternBody upload(kSize, 1 << 20);
  auto put = request("PUT", backend.url("/sink"));
  put.body = &upload;
  put.contentLength = kSize;
  auto sunk = fetch(io, client, put);
  ASSERT_TRUE(sunk) << sunk.error().message();
  EXPECT_EQ(sunk->body, fmt::format("{} intact", kSize));
}

TEST(Client, ServesCoroutinesOnSeveralThreadsAtOnce) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  asio::io_context io;
  // Up to 3 idle connections are kept, so more of the concurrent requests can reuse one.
  Client client(io.get_executor(), ClientOptions{.maxIdlePerHost = 3});
  std::atomic<int> good = 0;
  std::mutex mu;  // guards failures
  std::vector<std::string> failures;
  for (int task = 0; task < 8; ++task) {
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            // Every request asks for a different size, e.g. task 2, i 5 gives 3005, so an answer
            // handed to the wrong coroutine shows as a wrong pattern or length.
            uint64_t n = 1000 * (task + 1) + i;
            auto a = co_await sendAndRead(client, request("GET", backend.url(fmt::format("/bytes?n={}", n))));
            if (a && a->body == pattern(n)) {
              ++good;
            } else {
              std::lock_guard lock(mu);
              failures.push_back(a ? fmt::format("{} bytes differ", n) : a.error().message());
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Three threads run the same context, so the client is entered from several threads at once;
  // each run returns when all spawned coroutines have finished.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8 * 20);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(Client, RefusesWhatItCannotSend) {
  asio::io_context io;
  Client client(io.get_executor());
  struct Case {
    const char* url;
    const char* method;
    int64_t contentLength;
    const char* header;
    const char* message;
  };
  const Case cases[] = {
      {"ftp://example.com/x", "GET", 0, "", "unsupported URL scheme \"ftp\""},
      {"http:///x", "GET", 0, "", "URL without a host"},
      {"http://user:pw@example.com/", "GET", 0, "", "URL with user information"},
      {"not a url", "GET", 0, "", "invalid URL"},
      {"http://127.0.0.1:1/", "GET", 5, "", "invalid content length 5"},
      {"http://127.0.0.1:1/", "GET", 0, "X-Bad", "invalid header field \"X-Bad\""},
      {"http://127.0.0.1:1/", "GE T", 0, "", "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = request(c.method, c.url);
    req.contentLength = c.contentLength;
    // The value carries CR LF, which must be refused instead of being sent as an extra header
    // line.
    if (*c.header != '\0') req.headers.set(c.header, "a\r\nInjected: yes");
    auto got = await(io, client.send(req));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
}

// A plain TCP server on its own thread that serves connections one after
// another, each with a script given the socket and the connection's number.
class ScriptedServer {
 public:
  using Script = std::function<void(tcp::socket&, int)>;

  explicit ScriptedServer(Script script) : acceptor_(io_) {
    error_code ec;
    acceptor_.open(tcp::v4(), ec);
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    acceptor_.listen(16, ec);
    port_ = acceptor_.local_endpoint(ec).port();
    // Serves one connection at a time and runs its script to the end before accepting the next, so
    // a second connection waits in the listen backlog meanwhile.
    thread_ = std::thread([this, script = std::move(script)] {
      for (int i = 0;; ++i) {
        tcp::socket socket(io_);
        error_code e;
        acceptor_.accept(socket, e);
        // The wake connection is told apart by its source port, which stop() stores before
        // connecting; the port is never -1, so nothing matches before that.
        if (e || socket.remote_endpoint(e).port() == wakePort_) return;
        // Counts only connections handed to the script, not the wake connection.
        ++accepted_;
        script(socket, i);
      }
    });
  }
  ~ScriptedServer() { stop(); }

  // Serves the connections already made, then ends. The clients must have
  // closed theirs.
  void stop() {
    // A thread that has been joined is no longer joinable, so the destructor after an explicit
    // stop does nothing.
    if (!thread_.joinable()) return;
    // A connection of our own, queued after all others, ends the thread.
    tcp::socket wake(io_);
    error_code ec;
    wake.open(tcp::v4(), ec);
    // Binding first fixes the local port, so wakePort_ holds it before the server thread can
    // accept this connection.
    wake.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    wakePort_ = wake.local_endpoint(ec).port();
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    // Returns once the thread has run the scripts of all connections queued before the wake one;
    // each script ends only when its client closes.
    thread_.join();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int accepted() const { return accepted_; }

  // Reads one request header (any body stays unread); false at the end.
  static bool readHead(tcp::socket& s) {
    std::string data;
    error_code ec;
    // The data is local, so anything read past the blank line is dropped with it.
    asio::read_until(s, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    return !ec;
  }
  static void write(tcp::socket& s, std::string_view data) {
    error_code ec;
    asio::write(s, asio::buffer(data), ec);
  }
  static void close(tcp::socket& s) {
    error_code ec;
    // Shutting down sending first sends the end of the stream after all written bytes, which ends
    // a close-delimited body right after its last byte.
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> wakePort_ = -1;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

TEST(Client, ReadsBodiesThatEndWithTheConnection) {
  const std::string body = pattern(300'000);
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // nullptr: the body reads as `body`
  };
  // The first answer has neither length nor chunks, so its body ends with the connection; the
  // second declares 300001 bytes but sends 300000, so the end of the connection must fail the
  // read.
  const Case cases[] = {
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, nullptr},
      {"shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 300001\r\n\r\n" + body, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](tcp::socket& s, int) {
      if (!ScriptedServer::readHead(s)) return;
      ScriptedServer::write(s, c.answer);
      ScriptedServer::close(s);
    });
    asio::io_context io;
    Client client(io.get_executor());
    auto a = fetch(io, client, request("GET", server.url("/")));
    if (c.error == nullptr) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_TRUE(a->body == body) << "body of " << a->body.size() << " bytes differs";
    } else {
      ASSERT_FALSE(a);
      EXPECT_NE(a.error().message().find(c.error), std::string::npos) << a.error().message();
    }
  }
}

TEST(Client, ReplacesAConnectionTheServerClosedOnlyWhenTheRequestCanBeRepeated) {
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    bool closeBeforeSecond;  // closed while idle, or after reading the next request's header
    bool secondHasBody;
    bool succeeds;
  };
  // Connection 0 answers once and then closes, either at once or after reading the next request's
  // header; the GET is repeated on a new connection, while the PUT had its body pulled already and
  // fails.
  const Case cases[] = {
      {"closed while idle", true, false, true},
      {"closed after reading the next request", false, false, true},
      {"closed after reading the next request, body sent", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](tcp::socket& s, int number) {
      if (!ScriptedServer::readHead(s)) return;
      ScriptedServer::write(s, kOk);
      // For the second kind, waits for the second request's header, so the close follows the
      // client sending it.
      if (number == 0 && !c.closeBeforeSecond) ScriptedServer::readHead(s);
      if (number == 0) {
        ScriptedServer::close(s);
        return;
      }
      while (ScriptedServer::readHead(s)) ScriptedServer::write(s, kOk);
    });
    {
      // Ends with the block, so the client and its idle connections are gone before stop waits for
      // the scripts.
      asio::io_context io;
      Client client(io.get_executor());
      auto first = fetch(io, client, request("GET", server.url("/1")));
      ASSERT_TRUE(first) << first.error().message();
      auto second = request(c.secondHasBody ? "PUT" : "GET", server.url("/2"));
      PatternBody body(10, 10);
      if (c.secondHasBody) {
        second.body = &body;
        second.contentLength = 10;
      }
      auto got = fetch(io, client, second);
      EXPECT_EQ(got.has_value(), c.succeeds) << (got ? std::string("succeeded") : got.error().message());
      if (got) {
        EXPECT_EQ(got->body, "ok");
      }
    }
    // A repeated request would have opened a second connection.
    server.stop();
    EXPECT_EQ(server.accepted(), c.succeeds ? 2 : 1);
  }
}

// A test folder removed at the end.
class TempDir {
 public:
  TempDir() {
    auto base = fs::temp_directory_path() / "mossdrop-client-test-";
    // Adds a random number and a counter, retrying until create_directory makes a folder that did
    // not exist.
    for (int i = 0; path_.empty(); ++i) {
      auto candidate = base;
      candidate += std::to_string(std::random_device{}()) + std::to_string(i);
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each certificate and key pair gets its own listener; handshake names go to the sni file, and the
// port list is written to a temporary file and renamed, so a reader never sees it half written.
constexpr std::string_view kProxyScript = R"PY(
# TLS in front of a plain HTTP server: one listener per certificate, each
# connection forwarded to the backend. Ends when its standard input closes.
import os, socket, ssl, sys, threading

ports_file, sni_file, backend = sys.argv[1], sys.argv[2], int(sys.argv[3])
sni_lock = threading.Lock()

def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass

def forward(conn, ctx):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except OSError:
        conn.close()
        return
    up = socket.create_connection(('127.0.0.1', backend))
    back = threading.Thread(target=pipe, args=(up, tls), daemon=True)
    back.start()
    pipe(tls, up)
    back.join()
    tls.close()
    up.close()

def note_sni(sock, name, ctx):
    with sni_lock, open(sni_file, 'a') as f:
        f.write('%s\n' % name)

def listen(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.sni_callback = note_sni
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(16)
    def accept():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=forward, args=(conn, ctx), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return s.getsockname()[1]

pairs = sys.argv[4:]
ports = [listen(pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2)]
with open(ports_file + '.tmp', 'w') as f:
    f.write(' '.join(map(str, ports)))
os.replace(ports_file + '.tmp', ports_file)
sys.stdin.read()
os._exit(0)
)PY";

// The Python TLS proxy above, started by the test and ended by closing its
// standard input.
class TlsProxy {
 public:
  // Polls the ports file every 50 ms, up to 400 times (about 20 s); ports stays empty if the
  // script did not start, which the test checks.
  TlsProxy(const fs::path& dir, int backend, const std::vector<std::string>& certsAndKeys) : dir_(dir) {
    std::ofstream(dir / "proxy.py") << kProxyScript;
    std::string command = fmt::format("python3 '{}' '{}' '{}' {}", (dir / "proxy.py").string(),
                                      (dir / "ports").string(), sniFile().string(), backend);
    for (const auto& file : certsAndKeys) command += fmt::format(" '{}'", (dir / file).string());
    // Opened for writing, so the pipe is the script's standard input.
    pipe_ = popen(command.c_str(), "w");
    for (int waited = 0; pipe_ != nullptr && ports.empty() && waited < 400; ++waited) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(dir / "ports");
      for (int port; in >> port;) ports.push_back(port);
    }
  }
  ~TlsProxy() {
    // Closing the pipe ends the script's stdin.read, so it exits, and pclose waits for it.
    if (pipe_ != nullptr) pclose(pipe_);
  }
  fs::path sniFile() const { return dir_ / "sni"; }

  std::vector<int> ports;

 private:
  fs::path dir_;
  FILE* pipe_ = nullptr;
};

TEST(Client, VerifiesServerCertificatesAgainstTheTrustedAuthorities) {
  Backend& backend = Backend::get();
  ASSERT_NE(backend.port, 0);
  // Skips the test when the openssl command is not available.
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  TempDir dir;
  std::ofstream(dir.path() / "ca.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\n"
                                          "[dn]\nCN = mossdrop test authority\n"
                                          "[ext]\nbasicConstraints = critical,CA:TRUE\n"
                                          "keyUsage = critical,keyCertSign,cRLSign\n"
                                          "subjectKeyIdentifier = hash\n";
  std::ofstream(dir.path() / "leaf.cnf") << "[good]\nbasicConstraints = CA:FALSE\n"
                                            "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                                            "[other]\nbasicConstraints = CA:FALSE\n"
                                            "subjectAltName = DNS:elsewhere.test\n";
  // P-256 keys written without a passphrase (-nodes), so the proxy can load them unattended.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::vector<std::string> commands = {
      "openssl req -x509 -days 2 -config ca.cnf -extensions ext " + key + " -keyout ca.key -out ca.pem",
      "openssl req -new " + key + " -subj /CN=localhost -keyout good.key -out good.csr",
      "openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile leaf.cnf -extensions good -out good.pem",
      "openssl req -new " + key + " -subj /CN=elsewhere.test -keyout other.key -out other.csr",
      "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile leaf.cnf -extensions other -out other.pem",
      "openssl req -x509 -days 2 " + key +
          " -subj /CN=localhost -addext subjectAltName=DNS:localhost "
          "-keyout self.key -out self.pem",
  };
  for (const auto& command : commands) {
    std::string line = fmt::format("cd '{}' && {} > openssl.log 2>&1", dir.path().string(), command);
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  // Read by the client's TLS setup, so set before the client is made.
  static std::string certFile;
  certFile = "SSL_CERT_FILE=" + (dir.path() / "ca.pem").string();
  putenv(certFile.data());

  // Listeners come in pair order: 0 for good, 1 for other, 2 for self.
  TlsProxy proxy(dir.path(), backend.port, {"good.pem", "good.key", "other.pem", "other.key", "self.pem", "self.key"});
  ASSERT_EQ(proxy.ports.size(), 3u) << "the TLS proxy did not start";
  struct Case {
    const char* name;
    const char* host;
    int listener;        // 0: trusted, for localhost and 127.0.0.1; 1: trusted, another name; 2: self-signed
    const char* reason;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"trusted, by name", "localhost", 0, nullptr},
      {"trusted, by address", "127.0.0.1", 0, nullptr},
      {"issued for another name", "localhost", 1, "hostname mismatch"},
      {"unknown authority", "localhost", 2, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.reset();
    asio::io_context io;
    Client client(io.get_executor());
    std::string url = fmt::format("https://{}:{}/hello", c.host, proxy.ports[c.listener]);
    // Each case fetches twice, so a successful case must also reuse its TLS connection.
    for (int i = 0; i < 2; ++i) {
      auto a = fetch(io, client, request("GET", url));
      if (c.reason == nullptr) {
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->body, "hello");
      } else {
        ASSERT_FALSE(a);
        EXPECT_NE(a.error().message().find("certificate verify failed"), std::string::npos) << a.error().message();
        EXPECT_NE(a.error().message().find(c.reason), std::string::npos) << a.error().message();
      }
    }
    if (c.reason == nullptr) {
      // The proxy opens one upstream connection per TLS connection, so one here means both fetches
      // went over one TLS connection.
      EXPECT_EQ(backend.connections(), 1u);
    }
  }
  std::ifstream sni(proxy.sniFile());
  std::stringstream names;
  names << sni.rdbuf();
  // At least one handshake must have carried the name localhost.
  EXPECT_NE(names.str().find("localhost\n"), std::string::npos) << names.str();
}

}  // namespace
}  // namespace mossdrop::http
