// The HTTP/1.1 server: one coroutine per connection on the runtime's I/O
// threads, a 10-second limit for reading each request's header and no other
// time limit, so idle keep-alive connections cost a socket and a little
// memory each.
//
// Nothing a client does ends the process; a failure ends one connection:
// - a request header over 64 KiB is answered 431, a malformed one 400;
// - a request whose transfer codings are not "chunked" alone (or a list
//   ending in it) is answered 400, or 501 for a coding the server does not
//   implement, and its connection closes, so its body is never read as a
//   request;
// - a peer that goes away while a body is being sent breaks that send only;
// - a handler that throws is logged (one line) and answered with a plain
//   500 when nothing of its answer was sent yet; otherwise the connection
//   closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/runtime.h"

namespace mossdrop::http {

namespace detail {
struct ServerState;
}

struct ServerOptions {
  // How long a request's header may take to arrive, from its first byte.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // How long a request's body may go without a byte arriving: a client that
  // stops sending in the middle of a body cannot hold what its request holds
  // (an open file, a transfer stage) for ever.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
};

// Lifecycle: listen, then start (or serve); stop at any time from any
// thread. Connections run on the runtime and keep what they need alive, so
// the server may be destroyed while handlers still run; they end at the
// latest with the runtime.
class Server {
 public:
  Server(Runtime& rt, Handler handler, ServerOptions options = {});
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr ("host:port"; an empty host listens on every interface, port
  // 0 lets the system choose). Fails like "listen tcp ADDR: bind: Address
  // already in use".
  Status listen(std::string_view addr);
  // The bound endpoints, as the system reports them; empty before listen.
  std::vector<asio::ip::tcp::endpoint> endpoints() const;
  // The port of the first endpoint; 0 before listen.
  uint16_t port() const;

  // Accepts connections on the runtime's I/O threads and returns at once.
  // The runtime's threads must be started (Runtime::start) for anything to
  // be served.
  void start();
  // Closes the listeners and every connection that still speaks HTTP
  // (connections taken over by an upgrade belong to their handlers). The
  // handlers of closed connections see their reads and writes fail.
  void stop();
  // For the process: starts the server and the runtime's threads and waits
  // until stop(). Returns the result "http: Server closed", or the failure
  // when the server was never listening.
  Status serve();

 private:
  Runtime& rt_;
  std::shared_ptr<detail::ServerState> shared_;
};

// True when the listen host is a loopback address or "localhost".
bool isLoopbackHost(std::string_view host);
// Wraps a handler for a loopback listener: requests whose Host header names
// anything but localhost, a "*.localhost" name, 127.0.0.0/8 or [::1] are
// refused with 403 "invalid host", which stops DNS-rebinding pages from
// reading the folder as their own origin.
Handler loopbackHostGuard(Handler next);

}  // namespace mossdrop::http
