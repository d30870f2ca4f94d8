#include "http/websocket.h"

#include <sstream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/format.h"

namespace mossdrop::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// The result of an operation run under a deadline.
struct Bounded {
  error_code ec;
  bool timedOut = false;
};

Error timedOut(std::string_view op, WebSocket::Duration limit) {
  return Error(fmt::format("websocket {}: timed out after {}", op, formatDuration(limit)),
               std::make_error_code(std::errc::timed_out));
}

Error failed(std::string_view op, const Bounded& outcome, WebSocket::Duration limit) {
  if (outcome.timedOut) return timedOut(op, limit);
  return systemError(outcome.ec, fmt::format("websocket {}", op), "");
}

}  // namespace

WebSocket::WebSocket(Key, asio::ip::tcp::socket socket)
    : ws_(beast::tcp_stream(std::move(socket))), pongWait_(ws_.get_executor()) {
  // Every message goes out as one frame; what a peer may send is bounded.
  ws_.auto_fragment(false);
  ws_.read_message_max(kMaxMessageBytes);
}

WebSocket::~WebSocket() { drop(); }

template <class Op>
asio::awaitable<error_code> WebSocket::bounded(Duration limit, Op op) {
  // The timer closes the connection, which ends the operation at once. Its
  // handler runs on this connection's executor like the operation itself,
  // so "done" tells reliably whether the operation finished first.
  struct Flags {
    bool done = false;
    bool fired = false;
  };
  auto flags = std::make_shared<Flags>();
  asio::steady_timer timer(ws_.get_executor(), limit);
  timer.async_wait([weak = weak_from_this(), flags](const error_code& ec) {
    if (ec || flags->done) return;
    flags->fired = true;
    if (auto self = weak.lock()) self->drop();
  });
  error_code ec = co_await op();
  flags->done = true;
  timer.cancel();
  if (flags->fired) ec = beast::error::timeout;
  co_return ec;
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::accept(Request& r, ResponseWriter& w) {
  auto taken = w.upgrade();
  if (!taken) co_return fail(taken.error());
  auto self = std::make_shared<WebSocket>(Key{}, std::move(taken->socket));
  self->ws_.control_callback(
      [weak = std::weak_ptr<WebSocket>(self)](websocket::frame_type kind, beast::string_view) {
        auto ws = weak.lock();
        if (!ws || kind != websocket::frame_type::pong || !ws->awaitingPong_) return;
        ws->pongArrived_ = true;
        ws->pongWait_.cancel();
      });
  WebSocket* raw = self.get();  // the decorator lives inside *raw
  self->ws_.set_option(websocket::stream_base::decorator(
      [raw](websocket::response_type& res) { raw->handshakeStatus_ = res.result_int(); }));

  // The handshake request as Beast knows it, rebuilt from the parsed one.
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(static_cast<unsigned>(r.version));
  for (const auto& [name, value] : r.headers.fields()) req.insert(name, value);

  Bounded outcome;
  outcome.ec = co_await self->bounded(kHandshakeLimit, [&]() -> asio::awaitable<error_code> {
    error_code ec;
    if (taken->buffered.empty()) {
      co_await self->ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
    } else {
      // The client sent frames right behind its handshake, without waiting
      // for the answer: Beast takes the handshake and what follows from one
      // buffer, so those frames are read in order.
      std::ostringstream head;
      head << req.base();
      std::string bytes = head.str() + taken->buffered;
      co_await self->ws_.async_accept(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    }
    co_return ec;
  });
  outcome.timedOut = outcome.ec == beast::error::timeout;
  // A handshake that was never answered is logged as refused.
  w.writeHeader(self->handshakeStatus_ != 0 ? self->handshakeStatus_ : 400);
  if (outcome.ec) {
    self->drop();
    co_return fail(failed("handshake", outcome, kHandshakeLimit));
  }
  co_return self;
}

asio::awaitable<Status> WebSocket::writeText(std::string_view text, Duration limit) {
  Bounded outcome;
  outcome.ec = co_await bounded(limit, [&]() -> asio::awaitable<error_code> {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(use_awaitable, ec));
    co_return ec;
  });
  outcome.timedOut = outcome.ec == beast::error::timeout;
  if (outcome.ec) co_return fail(failed("write", outcome, limit));
  co_return Status{};
}

asio::awaitable<Status> WebSocket::ping(Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  awaitingPong_ = true;
  pongArrived_ = false;
  Bounded outcome;
  outcome.ec = co_await bounded(limit, [&]() -> asio::awaitable<error_code> {
    error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  });
  outcome.timedOut = outcome.ec == beast::error::timeout;
  if (outcome.ec) {
    awaitingPong_ = false;
    co_return fail(failed("ping", outcome, limit));
  }
  if (!pongArrived_) {
    // Ended early by the pong, or by the reader when the connection ends.
    pongWait_.expires_at(until);
    error_code ec;
    co_await pongWait_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  awaitingPong_ = false;
  if (!pongArrived_) co_return fail(timedOut("ping", limit));
  co_return Status{};
}

asio::awaitable<Result<WebSocket::Message>> WebSocket::read() {
  beast::flat_buffer buffer;
  error_code ec;
  co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    pongWait_.cancel();  // no pong can come any more
    co_return fail(systemError(ec, "websocket read", ""));
  }
  co_return Message{beast::buffers_to_string(buffer.data()), ws_.got_text()};
}

asio::awaitable<Status> WebSocket::close(uint16_t code, std::string_view reason, Duration limit) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  Bounded outcome;
  outcome.ec = co_await bounded(limit, [&]() -> asio::awaitable<error_code> {
    error_code ec;
    co_await ws_.async_close(why, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  });
  outcome.timedOut = outcome.ec == beast::error::timeout;
  drop();
  if (outcome.ec) co_return fail(failed("close", outcome, limit));
  co_return Status{};
}

void WebSocket::drop() {
  auto& tcp = beast::get_lowest_layer(ws_);
  if (tcp.socket().is_open()) tcp.close();
}

bool WebSocket::isOpen() const { return ws_.is_open(); }

uint16_t WebSocket::peerCloseCode() const { return static_cast<uint16_t>(ws_.reason().code); }

bool WebSocket::closedByPeer(const Error& err) {
  return err.code() == std::error_code(error_code(websocket::error::closed));
}

}  // namespace mossdrop::http
