// WebSocket connections (RFC 6455) on Beast's websocket stream: the server
// side of the handshake, messages, pings and the deadlines of what the
// server sends. Beast does the protocol; this adds time limits and the
// request log's view of the connection.
//
// Threading: every call is made from the connection's executor (the
// handler's own, or a task spawned on executor()). One read and one write
// (writeText, ping or close) may be in flight at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/http.h"

namespace mossdrop::http {

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Duration = std::chrono::steady_clock::duration;

  struct Message {
    std::string data;
    bool text = true;  // false for a binary message
  };

  // The largest data message read() accepts; a longer one fails the read
  // and the connection.
  static constexpr size_t kMaxMessageBytes = 1 << 20;
  // How long the handshake's answer may take to send.
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  // Takes the request's connection (ResponseWriter::upgrade) and lets Beast
  // answer the handshake on it: 101, or Beast's refusal of a request that is
  // no WebSocket handshake (400; 426 for another protocol version). w
  // records the status sent, for the request log. No subprotocol is chosen
  // and per-message compression is never negotiated. A failed handshake
  // closes the connection and fails. A request that cannot be taken (the
  // handler had begun its answer) fails too and stays with the writer.
  static asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept(Request& r, ResponseWriter& w);

  // Closes the connection at once if it is still open.
  ~WebSocket();

  // Sends one text message. When the write has not finished within limit
  // it fails with std::errc::timed_out and the connection closes (a message
  // cut short leaves nothing that could be sent after it).
  asio::awaitable<Status> writeText(std::string_view text, Duration limit);
  // Sends a ping and waits for its pong, both within limit; otherwise fails
  // with std::errc::timed_out (a ping that could not be sent closes the
  // connection, a missing pong leaves it open). Pongs arrive through reads:
  // a read must be pending meanwhile (a reader task).
  asio::awaitable<Status> ping(Duration limit);
  // The next data message. Pings are answered and pongs noted inside.
  // Fails when the connection ends; a closing handshake from the peer gives
  // an error for which closedByPeer() is true.
  asio::awaitable<Result<Message>> read();
  // Sends a close frame with code and reason, waits for the peer's within
  // limit, and closes the connection.
  asio::awaitable<Status> close(uint16_t code, std::string_view reason, Duration limit);
  // Closes the connection at once, without a closing handshake; pending
  // operations fail.
  void drop();

  bool isOpen() const;
  // The close code the peer sent, 0 when none arrived.
  uint16_t peerCloseCode() const;
  static bool closedByPeer(const Error& err);
  asio::any_io_executor executor() { return ws_.get_executor(); }
  Stream& stream() { return ws_; }

  // Use accept().
  struct Key {
    explicit Key() = default;
  };
  WebSocket(Key, asio::ip::tcp::socket socket);

 private:
  // Runs op (an awaitable of an error code) with a deadline: when limit
  // passes first, the connection closes and the result is a timeout.
  template <class Op>
  asio::awaitable<boost::system::error_code> bounded(Duration limit, Op op);

  Stream ws_;
  boost::asio::steady_timer pongWait_;
  bool awaitingPong_ = false;
  bool pongArrived_ = false;
  int handshakeStatus_ = 0;
};

}  // namespace mossdrop::http
