// The HTTP/1.1 server: one coroutine per connection on a few I/O threads,
// a 10-second limit for reading each request's header and no other time
// limit, so idle keep-alive connections cost a socket and a little memory
// each.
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

#include "http/http.h"

namespace mossdrop::http {

class Server {
 public:
  explicit Server(Handler handler, std::chrono::milliseconds headerTimeout = std::chrono::seconds(10));
  ~Server();

  // Binds addr ("host:port"; an empty host listens on every interface).
  Status listen(std::string_view addr);
  // The port of the first listener (the one the system chose for port 0);
  // 0 before listen succeeded.
  uint16_t port() const;
  // Serves until the process ends; returns only when serving fails or after
  // stop(), with the result "http: Server closed".
  Status serve();
  // Makes serve() return soon; connections still open are dropped with the
  // server. May be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the listen host is a loopback address or "localhost".
bool isLoopbackHost(std::string_view host);
// Wraps a handler for a loopback listener: requests whose Host header names
// anything but localhost, a "*.localhost" name, 127.0.0.0/8 or [::1] are
// refused with 403 "invalid host", which stops DNS-rebinding pages from
// reading the folder as their own origin.
Handler loopbackHostGuard(Handler next);

}  // namespace mossdrop::http
