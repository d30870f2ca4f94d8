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
#include "http/testing.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "testing/files.h"

namespace mossdrop::http {
namespace {

using namespace std::chrono_literals;
using mossdrop::testing::TempDir;
using mossdrop::testing::writeFile;
using tcp = asio::ip::tcp;

// Collects log lines while alive; the server writes them from its threads.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      all_ += line;
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::string all() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// A parsed answer: status, fields and the body (chunks decoded).
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool complete = false;  // the framing ended where it said it would

  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (asciiEqualFold(k, name)) return v;
    }
    return "";
  }
};

// The size of a chunk from its size line, or nothing for a malformed line.
std::optional<size_t> chunkSize(std::string_view line) {
  size_t size = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return size;
}

// closed: the server has closed the connection, which ends a body that
// declares no length.
Answer parseAnswer(std::string_view raw, bool closed = true) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return a;
  std::string_view head = raw.substr(0, end);
  std::string_view rest = raw.substr(end + 4);
  a.status = std::stoi(std::string(head.substr(9, 3)));
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    size_t colon = line.find(": ");
    a.fields.emplace_back(line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 2));
    pos = next;
  }
  if (a.field("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t lineEnd = rest.find("\r\n");
      if (lineEnd == std::string_view::npos) return a;
      auto size = chunkSize(rest.substr(0, lineEnd));
      if (!size || rest.size() < lineEnd + 2 + *size + 2) return a;
      if (*size == 0) break;
      a.body.append(rest.substr(lineEnd + 2, *size));
      rest.remove_prefix(lineEnd + 2 + *size + 2);
    }
    a.complete = true;
  } else if (std::string cl = a.field("Content-Length"); !cl.empty()) {
    size_t want = std::stoul(cl);
    a.body = rest.substr(0, want);
    a.complete = rest.size() >= want;
  } else {
    a.body = rest;
    a.complete = closed;
  }
  return a;
}

// A raw client connection whose every wait is bounded.
class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(std::string_view data) { asio::write(socket_, asio::buffer(data)); }
  void shutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }
  void close() { socket_.close(); }

  // Reads until done(what arrived) holds or the server closes the
  // connection, waiting at most timeout; closed() tells which.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    std::string out;
    std::array<char, 16 * 1024> buf;
    closed_ = false;
    std::function<void()> next = [&] {
      socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        out.append(buf.data(), n);
        if (ec) {
          closed_ = true;
          return;
        }
        if (!done(out)) next();
      });
    };
    next();
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      boost::system::error_code ec;
      socket_.cancel(ec);
      io_.restart();
      io_.run();
      closed_ = false;
    }
    return out;
  }
  // Everything up to the server's close.
  std::string read(std::chrono::milliseconds timeout = 10s) {
    return readUntil([](const std::string&) { return false; }, timeout);
  }
  std::string readSome() {
    return readUntil([](const std::string& s) { return !s.empty(); }, 10s);
  }
  // One whole answer (or what came before the close).
  std::string readAnswer() {
    return readUntil([](const std::string& s) { return parseAnswer(s, false).complete; }, 10s);
  }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler handler) {
    server_ = std::make_unique<Server>(std::move(handler));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { stop(); }
  uint16_t port() const { return server_->port(); }

  // One request on a new connection; the answer as the server sent it.
  std::string exchange(std::string_view request) {
    Client c(port());
    c.send(request);
    return c.read();
  }
  // The server still answers an ordinary request.
  void expectServing() {
    Answer a = parseAnswer(exchange("GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a.status, 200);
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, LongHeadersAreRefusedAndServingGoesOn) {
  std::atomic<int> served = 0;
  start([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    ++served;
    co_await w.write("ok");
  });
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
  TempDir dir;
  writeFile(dir / "big.bin", std::string(32 << 20, 'x'));
  std::promise<Status> sent;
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
    EXPECT_FALSE(c.readSome().empty());
    c.close();
  }
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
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
  for (const auto& c : cases) {
    LogCapture log;
    start([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set(c.name, c.value);
      co_await w.write("secret");
    });
    std::string raw = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Answer a = parseAnswer(raw);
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
    Answer a = parseAnswer(client.read());
    EXPECT_TRUE(client.closed()) << c.path;
    if (c.status != 0) {
      EXPECT_EQ(a.status, c.status) << c.path;
      EXPECT_EQ(a.body, "internal server error\n") << c.path;
    } else {
      EXPECT_EQ(a.status, 200) << c.path;
      EXPECT_FALSE(a.complete) << c.path;
    }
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
  EXPECT_THROW(testing::run(h, r), std::runtime_error);
}

TEST_F(ServerTest, StreamedAnswersUseFramingTheClientKnows) {
  std::string data;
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
  for (const auto& c : cases) {
    Client client(port());
    client.send("GET / " + c.version + "\r\nHost: x\r\n" + c.connection + "\r\n");
    std::string raw = client.readAnswer();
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
      EXPECT_EQ(a.field("Content-Length"), c.contentLength);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_TRUE(a.complete) << c.method << " " << c.path;
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
  }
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
    client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.codings +
                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = client.read(3s);
    Answer a = parseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << c.codings << ": " << quote(raw);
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
  Answer a = parseAnswer(exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body, "hello");
}

}  // namespace
}  // namespace mossdrop::http
