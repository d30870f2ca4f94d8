// WebSocket routes that only these tests register, on a real server: Beast
// answers the handshake, an independent client (Python's websockets module)
// talks to them, and the write and ping deadlines end a peer that never
// reads.
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <future>
#include <string>

#include "core/log.h"
#include "http/request_logger.h"
#include "http/router.h"
#include "platform/system.h"
#include "http/server.h"
#include "http/test_client.h"
#include "testing/log_capture.h"
#include "http/testing.h"
#include "testing/files.h"

namespace mossdrop::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using mossdrop::testing::readFile;
using mossdrop::testing::TempDir;
using mossdrop::testing::writeFile;
using testing::Client;
using mossdrop::testing::LogCapture;

// The handshake of RFC 6455's example, whose answer carries a known key.
constexpr std::string_view kHandshake =
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
// The Sec-WebSocket-Accept value a correct server answers to the key in kHandshake; the tests look
// for it in the 101 answer's head.
constexpr std::string_view kAcceptKey = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A whole upgrade request for path; version defaults to 13, and another value is passed to get
// Beast's 426 refusal.
std::string handshake(std::string_view path, std::string_view version = "13") {
  return fmt::format("GET {} HTTP/1.1\r\n{}Sec-WebSocket-Version: {}\r\n\r\n", path, kHandshake, version);
}

// Stops readUntil once the answer's head has arrived; bytes after the blank line may already be
// frames, so callers keep them.
bool headerComplete(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// Each test gets its own runtime, router, server on a free loopback port and temp dir, plus the
// two promises that the /flood route fills.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /echo: pings the client, says whether the pong came, then echoes text
    // messages until the client leaves; a binary message is refused with
    // close status 1008.
    router_.handle("GET /echo", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      // When accept fails, w has already recorded or sent the status, so the handler only returns.
      auto ws = co_await WebSocket::accept(r, w);
      if (!ws) co_return;
      // Each task holds a copy of the shared_ptr, which keeps the connection alive until both have
      // ended.
      auto socket = *ws;
      // The reader's pending read is also what notices the pong that pinger waits for.
      auto reader = [socket]() -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await socket->read();
          if (!m) co_return;
          if (!m->text) {
            (void)co_await socket->close(1008, "unexpected data message", 5s);
            co_return;
          }
          std::string echo = "echo " + m->data;
          // A failed write ends the reader; a write that timed out has already closed the
          // connection.
          if (!co_await socket->writeText(echo, 5s)) co_return;
        }
      };
      // Sends the ping's outcome as a text message, so the client can print whether its pong was
      // seen.
      auto pinger = [socket]() -> asio::awaitable<void> {
        auto answered = co_await socket->ping(5s);
        std::string report = "pong came";
        if (!answered) report = "no pong: " + answered.error().message();
        (void)co_await socket->writeText(report, 5s);
      };
      // Waits for both tasks, so the log line below is written only after the reader and the
      // pinger have ended.
      co_await (reader() && pinger());
      writeLogLine("echo socket ended\n");
    });
    // /first: echoes the first message and ends.
    router_.handle("GET /first", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      auto ws = co_await WebSocket::accept(r, w);
      if (!ws) co_return;
      auto m = co_await (*ws)->read();
      if (m) (void)co_await (*ws)->writeText(m->data, 5s);
      (void)co_await (*ws)->close(1000, "", 5s);
    });
    // /flood: a ping, then 256 KiB messages until a write fails; both with
    // a 300 ms limit. The outcomes go to the test.
    router_.handle("GET /flood", [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      auto ws = co_await WebSocket::accept(r, w);
      if (!ws) co_return;
      // No read is pending on this connection, so a pong cannot be noticed and the ping is
      // expected to end by its deadline.
      pingResult_.set_value(co_await (*ws)->ping(300ms));
      const std::string message(256 * 1024, 'm');
      Status written;
      while (written) written = co_await (*ws)->writeText(message, 300ms);
      floodResult_.set_value(written);
    });
    // requestLogger wraps the router, so every request, the upgraded ones included, gets a log
    // line.
    server_ = std::make_unique<Server>(rt_, requestLogger(router_.handler()));
    // Port 0 lets the system choose a free port; server_->port() tells the clients which.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }
  void TearDown() override {
    // The server is destroyed while the runtime it was built on is still running.
    server_.reset();
    rt_.stop();
  }

  // The lines that the Python client printed, run against path; skipped
  // when the system's Python has no websockets module.
  std::string runPythonClient(const std::string& script) {
    // A nonzero exit means the import failed; the "skip" result tells the test to skip.
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
      return "skip";
    }
    writeFile(dir_ / "client.py", script);
    // timeout bounds a hung client, and stderr goes to the same file so a Python traceback shows
    // in the failure message.
    std::string command = fmt::format("timeout 60 /usr/bin/python3 {} {} > {} 2>&1", dir_ / "client.py",
                                      server_->port(), dir_ / "out.txt");
    int status = std::system(command.c_str());
    std::string out = readFile(dir_ / "out.txt");
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  testing::TestRuntime rt_;
  Router router_;
  std::unique_ptr<Server> server_;
  TempDir dir_;
  std::promise<Status> pingResult_, floodResult_;
};

TEST_F(WebSocketTest, RealClientTalksToTheEchoSocketAndTheLogShowsItsLifetime) {
  LogCapture log;
  std::string out = runPythonClient(R"(
import asyncio, sys, websockets

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/echo") as ws:
        print("extensions", len(ws.extensions), "subprotocol", ws.subprotocol)
        print(await ws.recv())
        await ws.send("hello")
        print(await ws.recv())
        pong = await ws.ping()
        await asyncio.wait_for(pong, 10)
        print("server answered a ping")
        await ws.send(b"\x00binary")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print("closed", e.code, e.reason)

asyncio.run(asyncio.wait_for(main(sys.argv[1]), 30))
)");
  // The ping report comes first because the server sends it while the client is still waiting in
  // its first recv.
  if (out == "skip") GTEST_SKIP() << "/usr/bin/python3 has no websockets module";
  EXPECT_EQ(out,
            "extensions 0 subprotocol None\n"
            "pong came\n"
            "echo hello\n"
            "server answered a ping\n"
            "closed 1008 unexpected data message\n");

  // The request line comes when the socket's handler has returned.
  std::string lines;
  // Polls for up to 200 × 50 ms = 10 s for the request line, which is written only once the
  // handler has returned.
  for (int i = 0; i < 200 && lines.find("GET  /echo") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    lines = log.all();
  }
  size_t ended = lines.find("echo socket ended");
  size_t logged = lines.find("HTTP 101");
  ASSERT_NE(ended, std::string::npos) << lines;
  ASSERT_NE(logged, std::string::npos) << lines;
  // The handler's own line precedes the request line, so the 101 is logged at the end of the
  // connection, not at the handshake.
  EXPECT_LT(ended, logged) << lines;
  EXPECT_NE(lines.find("GET  /echo", logged), std::string::npos) << lines;
}

// A plain GET with no upgrade, a handshake of version 8, and an HTTP/1.0 handshake each get
// Beast's refusal, sent and logged.
TEST_F(WebSocketTest, BeastRefusesWhatIsNoHandshakeAndTheLogRecordsIt) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {handshake("/echo", "8"), 426},
      {"GET /echo HTTP/1.0\r\n" + std::string(kHandshake) + "Sec-WebSocket-Version: 13\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Client client(server_->port());
    client.send(c.request);
    std::string raw = client.read();
    // The answer's version is the request's: "HTTP/1.x NNN".
    EXPECT_EQ(raw.substr(0, 12).substr(9), std::to_string(c.status)) << raw;
    // read() reads until the connection ends, so true here means the server closed it after
    // refusing.
    EXPECT_TRUE(client.closed());
    std::string lines;
    for (int i = 0; i < 200 && lines.find("/echo") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      lines = log.all();
    }
    EXPECT_NE(lines.find(fmt::format("HTTP {}", c.status)), std::string::npos) << lines;
  }
}

// A text frame "hi" as a client sends it: masked, here with the mask 0.
constexpr std::string_view kMaskedHi("\x81\x82\0\0\0\0hi", 8);

TEST_F(WebSocketTest, FramesRightBehindTheHandshakeAreRead) {
  // true puts the frame in the same write as the handshake, which takes accept's path for bytes
  // buffered behind the request.
  for (bool together : {false, true}) {
    Client client(server_->port());
    if (together) {
      client.send(handshake("/first") + std::string(kMaskedHi));
    } else {
      client.send(handshake("/first"));
    }
    std::string head = client.readUntil(headerComplete, 10s);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find(kAcceptKey), std::string::npos) << head;
    if (!together) client.send(kMaskedHi);
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    // The echoed frame may have arrived together with the head, so the bytes already in rest count
    // toward the 4 needed.
    rest += client.readUntil([&](const std::string& s) { return rest.size() + s.size() >= 4; }, 10s);
    // The server's frame is unmasked: two header bytes (final text frame, length 2), then the
    // payload.
    EXPECT_EQ(rest.substr(0, 4), "\x81\x02hi") << together;
  }
}

TEST_F(WebSocketTest, PeerThatNeverReadsFailsThePingAndTheWriteDeadline) {
  if (platform::underWine()) {
    GTEST_SKIP() << "under wine a write to a peer that never reads does not end at its deadline";
  }
  // A 4096-byte receive buffer leaves little room, so the server's writes stall after a few
  // messages.
  Client client(server_->port(), 4096);
  client.send(handshake("/flood"));
  std::string head = client.readUntil(headerComplete, 10s);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // From here on the client reads nothing.
  auto ping = pingResult_.get_future();
  // The ping ends after 300 ms; the 30 s wait only guards against a hang.
  ASSERT_EQ(ping.wait_for(30s), std::future_status::ready);
  auto pinged = ping.get();
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(is(pinged.error(), std::errc::timed_out)) << pinged.error().message();

  auto flood = floodResult_.get_future();
  // Messages that still fit into the buffers are written before the one that times out, so this
  // wait is longer.
  ASSERT_EQ(flood.wait_for(60s), std::future_status::ready);
  auto flooded = flood.get();
  ASSERT_FALSE(flooded);
  EXPECT_TRUE(is(flooded.error(), std::errc::timed_out)) << flooded.error().message();
}

}  // namespace
}  // namespace mossdrop::http
