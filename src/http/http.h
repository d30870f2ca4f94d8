// The HTTP layer's handler interface. A handler is a coroutine that takes the
// request and a response writer; the body arrives as a stream and the answer
// leaves as one (headers are sent with the first body bytes, or when the
// handler returns).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace mossdrop::platform {
class File;
}

namespace mossdrop::http {

namespace asio = boost::asio;
class Runtime;  // http/runtime.h
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  // The first value of name, or "".
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body, read as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 once the body has ended. Fails when the
  // connection breaks or the client's framing is invalid.
  virtual asio::awaitable<Result<size_t>> read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;     // "GET", "PUT", ...
  std::string target;     // request URI as received: path and raw query
  std::string path;       // the path, percent-decoded
  std::string rawQuery;   // after "?", undecoded
  Headers headers;
  int version = 11;            // HTTP version as major * 10 + minor: 10 or 11
  std::string remoteAddr;      // "ip:port" of the peer
  int64_t contentLength = 0;   // declared body length; -1 when not declared (chunked)
  BodyReader* body = nullptr;  // never null while a handler runs

  // The first value of a query parameter, or "" when absent.
  std::string query(std::string_view name) const;
  // The first value, or nothing when the parameter is absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// Parses a query or an URL-encoded form: pairs separated by "&", "+" as a
// space, "%XX" escapes. A malformed escape fails the whole text (the pairs
// before it are not returned).
Result<QueryPairs> parseQuery(std::string_view raw);
// Percent-decoding; "+" stays "+" unless plusAsSpace.
Result<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// A connection taken over for another protocol: the socket, on the
// connection's own executor (the handler's), and the bytes the server had
// already read past the request's header.
struct Upgraded {
  asio::ip::tcp::socket socket;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the header was sent are lost.
  // A field whose name is not a token or whose value holds CR, LF or NUL is
  // never sent: when the header goes out with one, the whole answer becomes
  // a plain 500 that closes the connection, and the write that sends the
  // header fails, as do later ones. (Dropping just the field could turn a
  // redirect or a download into something else; nothing is sent half.)
  virtual Headers& header() = 0;
  // Sets the status. Only the first call counts; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending the header first (status 200 when none was
  // set). Small answers are collected and sent with a Content-Length when the
  // handler returns; long ones stream unless Content-Length is set: chunked
  // for HTTP/1.1 clients, ended by closing the connection for HTTP/1.0 ones.
  // For HEAD requests the bytes are counted, not sent.
  virtual asio::awaitable<Status> write(std::string_view data) = 0;
  // Sends length bytes of file from offset as body, after the header and
  // any bytes written before. Uses the kernel's file-to-socket copy. The
  // caller normally sets Content-Length; without it the answer streams as
  // write() describes.
  virtual asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) = 0;
  // Takes the connection before the handler set a status or wrote anything,
  // so that another protocol answers the request on it (http/websocket.h
  // does this for WebSocket handshakes). Fails when the answer has begun or
  // the request has a body. Afterwards the writer sends nothing: write() and
  // sendFile() fail, and writeHeader() only records the status that the
  // other protocol answered, for the request log. The server forgets the
  // connection; the handler owns it until it returns.
  virtual Result<Upgraded> upgrade() = 0;
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

// A plain-text error answer: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", no Content-Length set
// before, and the message followed by a line feed.
asio::awaitable<void> plainError(ResponseWriter& w, int status, std::string_view message);

// The port of a listen address text; the host part may be empty.
struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port" or ":port"; fails like a network library
// would ("missing port in address", "too many colons in address").
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace mossdrop::http
