#include "dashboard/live.h"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dashboard/message_json.h"
#include "http/origin.h"
#include "http/websocket.h"
#include "platform/paths.h"

namespace mossdrop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

// What the reader tells the sending loop. Both run on the connection's
// strand.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : endedTimer(std::move(ex), steady_clock::time_point::max()) {}

  // Moved to the past once the reader ended, which completes every wait on
  // it, present and later.
  asio::steady_timer endedTimer;
  bool ended = false;
  bool unexpectedData = false;  // the page sent a data message
};

// Reads until the connection ends or the page sends a data message. While
// it reads, Beast answers pings and close frames and notes pongs.
asio::awaitable<void> readLoop(std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Connection> c) {
  auto m = co_await ws->read();
  if (m) c->unexpectedData = true;
  c->ended = true;
  c->endedTimer.expires_at(steady_clock::time_point::min());
}

// Sends the snapshot, then an update at every change, until a write or a
// ping fails or the connection ends; then releases the folder and ends the
// connection, which also ends the reader.
asio::awaitable<void> sendLoop(Dashboard& dashboard, std::string rel, std::function<void()> release,
                               std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Connection> c) {
  asio::steady_timer pingTimer(ws->executor());
  auto pingDue = steady_clock::now() + kLivePingPeriod;
  bool initial = true;
  uint64_t fileVersion = 0;
  for (;;) {
    BuiltMessage built = dashboard.message(rel, initial, fileVersion);
    std::string text = encodeDashboardMessage(built.message);
    if (!co_await ws->writeText(text, kLiveWriteLimit)) break;
    if (c->ended) break;
    pingTimer.expires_at(pingDue);
    auto woken = co_await (pingTimer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           built.changed->asyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           c->endedTimer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 2) break;
    if (woken.index() == 0) {
      pingDue = nextTick(pingDue, kLivePingPeriod, steady_clock::now());
      if (!co_await ws->ping(kLivePongLimit)) break;
    }
    fileVersion = built.fileVersion;
    initial = false;
  }
  pingTimer.cancel();
  if (c->unexpectedData) {
    // The channel is one-way; Beast reads the page's answering close frame
    // within the limit.
    (void)co_await ws->close(1008, "unexpected data message", kLiveWriteLimit);
  }
  release();
  ws->drop();
}

}  // namespace

http::Handler liveHandler(http::Runtime& rt, Dashboard& dashboard) {
  return [&rt, &dashboard](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto resolved = resolvePath(dashboard.root(), r.query("path"));
    if (!resolved) {
      co_await http::plainError(w, 400, "invalid folder");
      co_return;
    }
    if (co_await http::refuseCrossOrigin(r, w, "LIST")) co_return;
    auto accepted = co_await http::WebSocket::accept(r, w);
    if (!accepted) co_return;  // the handshake layer has answered
    std::shared_ptr<http::WebSocket> ws = *accepted;
    std::string rel = resolved->rel;

    auto release = co_await http::runBlocking(rt, [&] { return dashboard.watchFolder(rel); });
    auto c = std::make_shared<Connection>(ws->executor());
    co_await (readLoop(ws, c) && sendLoop(dashboard, rel, std::move(release), ws, c));
  };
}

}  // namespace mossdrop
