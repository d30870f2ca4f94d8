// The HTTP/1.1 server: one coroutine per connection on a few I/O threads,
// a 10-second limit for reading each request's header and no other limit, so
// idle keep-alive connections cost a socket and a little memory each.
#pragma once

#include <chrono>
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
  // Serves until the process ends; returns only when serving fails.
  Status serve();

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
