#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/http_date.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace mossdrop::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

namespace {

constexpr size_t kCollectLimit = 64 * 1024;  // answers up to this size get a Content-Length
constexpr size_t kDrainLimit = 256 * 1024;   // unread body bytes skipped to keep a connection
constexpr size_t kHeaderLimit = 1 << 20;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class Connection;

class StreamBody final : public BodyReader {
 public:
  StreamBody(Connection& conn) : conn_(conn) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override;

 private:
  Connection& conn_;
};

class ConnWriter;

// One accepted connection and the state of its current request.
class Connection {
 public:
  Connection(tcp::socket socket) : stream_(std::move(socket)) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto address = ep.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      remote_ = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port())
                                : fmt::format("{}:{}", address.to_string(), ep.port());
    }
  }

  asio::awaitable<void> run(const Handler& handler, std::chrono::milliseconds headerTimeout);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string remote_;
  // How the current request's body is framed: none, a declared length read
  // straight into the handler's buffers, or chunks decoded by the parser.
  enum class BodyMode { none, length, parser } bodyMode_ = BodyMode::none;
  uint64_t bodyRemaining_ = 0;
  bool bodyDone() const {
    return bodyMode_ == BodyMode::none || (bodyMode_ == BodyMode::length && bodyRemaining_ == 0) ||
           (bodyMode_ == BodyMode::parser && parser_->is_done());
  }
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool broken_ = false;
  bool hijacked_ = false;

  // Writes a, then b, in one gathered write.
  asio::awaitable<Status> writeRaw(std::string_view a, std::string_view b = {}) {
    error_code ec;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
    co_await asio::async_write(stream_.socket(), buffers, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      broken_ = true;
      co_return fail(Error("write: " + ec.message()));
    }
    co_return Status{};
  }
};

asio::awaitable<Result<size_t>> StreamBody::read(std::span<char> buf) {
  Connection& c = conn_;
  if (c.bodyDone() || buf.empty()) co_return size_t{0};
  if (c.broken_) co_return fail("read body: connection broken");
  if (c.expectContinue_ && !c.continueSent_) {
    c.continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto st = co_await c.writeRaw(kContinue); !st) co_return fail(st.error());
  }
  auto unexpected = [&](const error_code& ec) {
    c.broken_ = true;
    return fail(Error("read body: " + (ec == asio::error::eof || ec == bhttp::error::partial_message
                                           ? std::string("unexpected EOF")
                                           : ec.message())));
  };
  if (c.bodyMode_ == Connection::BodyMode::length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), c.bodyRemaining_));
    size_t n;
    if (c.buffer_.size() > 0) {
      // Bytes that arrived with the header come first.
      n = asio::buffer_copy(asio::buffer(buf.data(), want), c.buffer_.data());
      c.buffer_.consume(n);
    } else {
      error_code ec;
      n = co_await c.stream_.socket().async_read_some(asio::buffer(buf.data(), want),
                                                       asio::redirect_error(use_awaitable, ec));
      if (ec) co_return unexpected(ec);
    }
    c.bodyRemaining_ -= n;
    co_return n;
  }
  // Chunked bodies go through the parser, which needs room to read ahead.
  if (c.buffer_.capacity() < 64 * 1024) c.buffer_.reserve(64 * 1024);
  for (;;) {
    auto& body = c.parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    error_code ec;
    co_await bhttp::async_read_some(c.stream_, c.buffer_, *c.parser_, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = buf.size() - c.parser_->get().body().size;
    c.parser_->get().body().data = nullptr;
    if (n > 0) {
      if (ec) c.broken_ = true;
      co_return n;
    }
    if (ec) co_return unexpected(ec);
    if (c.parser_->is_done()) co_return size_t{0};
  }
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& conn, bool head, bool closeAfter) : conn_(conn), head_(head), close_(closeAfter) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  asio::awaitable<Status> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_) || data.empty()) co_return Status{};
    written_ += static_cast<int64_t>(data.size());
    if (head_) co_return Status{};
    if (!headerSent_) {
      if (headers_.has("Content-Length")) {
        co_return co_await sendHeader(data);
      }
      pending_.append(data);
      if (pending_.size() < kCollectLimit) co_return Status{};
      chunked_ = true;
      std::string first = std::move(pending_);
      pending_.clear();
      co_return co_await sendHeader(chunk(first));
    }
    if (chunked_) co_return co_await conn_.writeRaw(chunk(data));
    co_return co_await conn_.writeRaw(data);
  }

  asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) override {
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (!headers_.has("Content-Length") && bodyAllowed(status_)) {
        headers_.set("Content-Length", std::to_string(length));
      }
      if (auto st = co_await sendHeader({}); !st) co_return st;
    }
    if (head_ || !bodyAllowed(status_) || length <= 0) co_return Status{};
    auto& sock = conn_.stream_.socket();
    error_code ec;
    sock.native_non_blocking(true, ec);
    int64_t end = offset + length;
    while (offset < end) {
      size_t want = static_cast<size_t>(std::min<int64_t>(end - offset, 1 << 30));
      auto sent = platform::sendFileToSocket(sock.native_handle(), file.fd(), offset, want);
      if (!sent) {
        if (sent.error().code() == EAGAIN) {
          co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
          if (ec) {
            conn_.broken_ = true;
            co_return fail(Error("write: " + ec.message()));
          }
          continue;
        }
        conn_.broken_ = true;
        co_return fail(sent.error());
      }
      if (*sent == 0) {
        conn_.broken_ = true;  // the file shrank under us; the framing is now wrong
        co_return fail("sendfile: file ended early");
      }
    }
    co_return Status{};
  }

  asio::awaitable<Result<Hijacked>> hijack() override {
    if (status_ == 0) status_ = 101;
    if (!headerSent_) {
      if (auto st = co_await sendHeader({}); !st) co_return fail(st.error());
    }
    conn_.hijacked_ = true;
    auto data = conn_.buffer_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn_.buffer_.consume(conn_.buffer_.size());
    co_return Hijacked{conn_.stream_.release_socket(), std::move(buffered)};
  }

  // Sends what the handler left: the header if not sent yet, collected
  // bytes, the final chunk.
  asio::awaitable<Status> finish() {
    if (conn_.hijacked_) co_return Status{};
    if (status_ == 0) status_ = 200;
    if (!headerSent_) {
      if (bodyAllowed(status_) && !headers_.has("Content-Length") &&
          !(head_ && written_ == 0)) {
        headers_.set("Content-Length", std::to_string(head_ ? written_ : static_cast<int64_t>(pending_.size())));
      }
      std::string body = std::move(pending_);
      co_return co_await sendHeader(body);
    }
    if (chunked_) co_return co_await conn_.writeRaw("0\r\n\r\n");
    co_return Status{};
  }

  void setClose() { close_ = true; }
  bool closing() const { return close_; }

 private:
  static std::string chunk(std::string_view data) {
    std::string out = fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
    return out;
  }

  asio::awaitable<Status> sendHeader(std::string_view firstBody) {
    headerSent_ = true;
    if (!bodyAllowed(status_)) {
      headers_.remove("Content-Length");
      headers_.remove("Transfer-Encoding");
    } else if (chunked_) {
      headers_.set("Transfer-Encoding", "chunked");
    } else if (!headers_.has("Content-Length") && !head_ && status_ != 101) {
      // Streaming without a known length: the end of the body is the end of
      // the connection.
      close_ = true;
    }
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason.empty() ? "status code" : reason);
    if (!headers_.has("Date")) head += "Date: " + formatHTTPDate(std::time(nullptr)) + "\r\n";
    if (close_ && status_ != 101) headers_.set("Connection", "close");
    for (const auto& [k, v] : headers_.fields()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    co_return co_await conn_.writeRaw(head, head_ ? std::string_view() : firstBody);
  }

  Connection& conn_;
  Headers headers_;
  int status_ = 0;
  bool head_;
  bool close_;
  bool headerSent_ = false;
  bool chunked_ = false;
  int64_t written_ = 0;
  std::string pending_;
};

// Splits a request target into its path and raw query. Absolute-form targets
// ("http://host/path") lose their scheme and authority.
void splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

asio::awaitable<void> badRequest(Connection& c) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";
  co_await c.writeRaw(kAnswer);
}

asio::awaitable<void> Connection::run(const Handler& handler, std::chrono::milliseconds headerTimeout) {
  bool first = true;
  for (;;) {
    if (buffer_.size() == 0 && buffer_.capacity() > 8 * 1024) buffer_.shrink_to_fit();  // idle cheaply
    if (!first && buffer_.size() == 0) {
      // Idle keep-alive connections wait without limit; the header timer
      // starts with the next request's first byte.
      error_code ec;
      co_await stream_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    first = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    stream_.expires_after(headerTimeout);
    error_code ec;
    co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await badRequest(*this);
      }
      break;
    }
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    splitTarget(req.target, req.path, req.rawQuery);
    auto decoded = percentDecode(req.path, false);
    if (!decoded || req.method.empty()) {
      co_await badRequest(*this);
      break;
    }
    req.path = std::move(*decoded);
    for (const auto& field : msg) req.headers.add(field.name_string(), std::string(field.value()));
    req.remoteAddr = remote_;
    bodyMode_ = BodyMode::none;
    if (auto len = parser_->content_length()) {
      req.contentLength = static_cast<int64_t>(*len);
      if (*len > 0) {
        bodyMode_ = BodyMode::length;
        bodyRemaining_ = *len;
      }
    } else if (parser_->chunked()) {
      req.contentLength = -1;
      bodyMode_ = BodyMode::parser;
    }
    expectContinue_ = beast::iequals(msg[bhttp::field::expect], "100-continue");
    continueSent_ = false;
    StreamBody body(*this);
    req.body = &body;
    bool keepAlive = msg.keep_alive();
    ConnWriter writer(*this, req.method == "HEAD", !keepAlive);
    co_await handler(req, writer);
    if (hijacked_) co_return;
    if (!bodyDone() && !broken_) {
      // A body the handler did not read: skip a small rest to keep the
      // connection; otherwise close it once the answer is out.
      if (expectContinue_ && !continueSent_) {
        writer.setClose();
      } else if (req.contentLength < 0 || static_cast<uint64_t>(req.contentLength) > kDrainLimit) {
        writer.setClose();
      }
    }
    if (auto st = co_await writer.finish(); !st || broken_ || writer.closing()) break;
    if (!bodyDone()) {
      std::string sink(16 * 1024, '\0');
      bool ok = true;
      while (!bodyDone() && ok) {
        auto n = co_await body.read(sink);
        ok = n.has_value();
      }
      if (!ok) break;
    }
  }
  if (!hijacked_) {
    error_code ec;
    auto& sock = stream_.socket();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (parser_ && !bodyDone() && !broken_) {
      // Give the client a moment to read the answer before the unread rest
      // of its body makes the close a reset.
      std::string sink(16 * 1024, '\0');
      stream_.expires_after(std::chrono::seconds(1));
      for (;;) {
        size_t n = co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0) break;
      }
    }
    sock.close(ec);
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Handler& handler,
                                 std::chrono::milliseconds headerTimeout) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a passing failure: wait a little and go on.
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        [socket = std::move(socket), &handler, headerTimeout]() mutable -> asio::awaitable<void> {
          Connection conn(std::move(socket));
          co_await conn.run(handler, headerTimeout);
        },
        asio::detached);
  }
}

}  // namespace

struct Server::Impl {
  Handler handler;
  std::chrono::milliseconds headerTimeout;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
};

Server::Server(Handler handler, std::chrono::milliseconds headerTimeout) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->headerTimeout = headerTimeout;
}

Server::~Server() = default;

Status Server::listen(std::string_view addr) {
  auto failure = [&](std::string_view op, const error_code& ec) {
    return fail(fmt::format("listen tcp {}: {}{}", addr, op, ec.message()));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error::context(hp.error(), fmt::format("listen tcp {}", addr)));
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (hp->host.empty()) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(tcp::v6(), "::", hp->port.empty() ? "0" : hp->port,
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return failure("", ec);
    endpoints.push_back(results.begin()->endpoint());
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return failure("lookup: ", ec);
    // One listener for the first address, as a plain TCP listen would.
    endpoints.push_back(results.begin()->endpoint());
  }
  for (const auto& ep : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
    acceptor->open(ep.protocol(), ec);
    if (ec) return failure("socket: ", ec);
    if (ep.protocol() == tcp::v6() && hp->host.empty()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
      ec = {};
    }
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) return failure("bind: ", ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen: ", ec);
    impl_->acceptors.push_back(std::move(acceptor));
  }
  return {};
}

Status Server::serve() {
  if (impl_->acceptors.empty()) return fail("serve: not listening");
  platform::raiseOpenFileLimit();
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->io, acceptLoop(*acceptor, impl_->handler, impl_->headerTimeout), asio::detached);
  }
  unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : pool) t.join();
  return fail("http: Server closed");
}

}  // namespace mossdrop::http

namespace mossdrop::http {

namespace {

bool loopbackAddress(std::string_view host) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  return v6.is_loopback();
}


// The host part of a Host header value, brackets of IPv6 literals removed.
std::string hostOfHeader(std::string_view value) {
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    return close == std::string_view::npos ? std::string(value) : std::string(value.substr(1, close - 1));
  }
  size_t colon = value.rfind(':');
  return std::string(value.substr(0, colon));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return lowerText(host) == "localhost" || loopbackAddress(host);
}

Handler loopbackHostGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string_view value = r.headers.get("Host");
    if (!value.empty()) {
      std::string host = lowerText(hostOfHeader(value));
      bool local = host == "localhost" || host.ends_with(".localhost") ||
                   (loopbackAddress(host) && (host.find(':') == std::string::npos || host == "::1"));
      if (!local) {
        co_await plainError(w, 403, "invalid host");
        co_return;
      }
    }
    co_await next(r, w);
  };
}

}  // namespace mossdrop::http
