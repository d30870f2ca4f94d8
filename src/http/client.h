// The HTTP/1.1 client: keeps idle connections per scheme, host and port for
// reuse, limits every exchange as a whole (connecting, sending, and reading the
// answer's body to its end), never follows redirects, and streams request and
// answer bodies through fixed buffers, so memory never grows with a body's
// size. HTTPS sends the host name (SNI) and verifies the certificate and the
// host name against the system's root certificates, found through OpenSSL's
// default paths: SSL_CERT_FILE and SSL_CERT_DIR replace them when set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "http/http.h"

namespace mossdrop::http {

// Wrapped by every error of an exchange that ran out of time; recognise it
// with is(err, errTimeLimit).
inline const Error errTimeLimit("time limit exceeded");

struct ClientOptions {
  // The limit of every exchange, from connecting until the answer's body has
  // been read; zero for none.
  std::chrono::milliseconds timeout{0};
  // Idle connections kept for each scheme, host and port.
  size_t maxIdlePerHost = 2;
  // Idle connections older than this are closed instead of reused.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://" or "https://" URL; a fragment is not sent
  // Sent as given, after "Host" (which the caller may set itself).
  // "Content-Length" and "Transfer-Encoding" come from contentLength only.
  Headers headers;
  // The body, pulled while the request is sent; exactly contentLength bytes
  // are read from it, and a body that ends earlier fails the exchange. Null for
  // no body. It is used only until send returns.
  BodyReader* body = nullptr;
  // Sent as "Content-Length" when there is a body, and as 0 for POST, PUT and
  // PATCH without one.
  int64_t contentLength = 0;
  // A limit for this exchange alone; the earlier of it and the client's own
  // limit applies. Zero: only the client's.
  std::chrono::milliseconds timeout{0};
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the reason phrase as the server sent it
  Headers headers;
  int64_t contentLength = -1;  // -1 when chunks or the connection's end mark the body's end
  // Reads the body; 0 at its end. Reading stays under the exchange's time
  // limit. Once the body has been read to its end, the connection goes back
  // for reuse (when the server keeps it open); dropping the reader earlier
  // closes the connection. Never null in a returned response.
  std::unique_ptr<BodyReader> body;
};

// Safe for concurrent use from several threads and coroutines. Responses may
// outlive the client; the executor's context must outlive both.
class Client {
 public:
  explicit Client(asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the answer once its header has arrived;
  // redirects and error statuses come back like any other answer. Errors
  // name the method and the URL. A reused connection that the server had
  // closed is replaced by a new one once, when nothing of an answer arrived
  // and nothing of the request's body had been pulled yet.
  asio::awaitable<Result<ClientResponse>> send(const ClientRequest& request);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mossdrop::http
