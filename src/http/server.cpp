#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/unicode.h"
#include "http/http_date.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace mossdrop::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kCollectLimit = 64 * 1024;  // answers up to this size get a Content-Length
constexpr size_t kDrainLimit = 256 * 1024;   // unread body bytes skipped to keep a connection
// The whole request header. The parser stores each field's name and value
// lengths in 16 bits and throws for a longer one; a field line takes at
// least four bytes besides its value ("N:" and the line end), so under this
// limit every field fits and a longer header is answered 431.
constexpr size_t kHeaderLimit = 64 * 1024;
static_assert(kHeaderLimit - 4 + 2 <= std::numeric_limits<uint16_t>::max());

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool tokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// A field the writer may send: the name a token, the value free of CR, LF
// and NUL. Anything else could end the header early and add fields or a body
// of someone else's choosing.
bool validField(std::string_view name, std::string_view value) {
  return !name.empty() && std::all_of(name.begin(), name.end(), tokenChar) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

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

  asio::awaitable<void> run(const Handler& handler, const ServerOptions& options);

  // Ends the connection from outside (Server::stop); runs on its strand.
  // Whatever the connection's coroutine waits for fails, and it ends.
  void abort() {
    broken_ = true;
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string remote_;
  // How the current request's body is framed: none, a declared length read
  // straight into the handler's buffers, or chunks decoded by the parser.
  enum class BodyMode { none, length, parser } bodyMode_ = BodyMode::none;
  uint64_t bodyRemaining_ = 0;
  std::chrono::milliseconds bodyTimeout_{0};
  bool bodyDone() const {
    return bodyMode_ == BodyMode::none || (bodyMode_ == BodyMode::length && bodyRemaining_ == 0) ||
           (bodyMode_ == BodyMode::parser && parser_->is_done());
  }
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool broken_ = false;
  bool upgraded_ = false;  // the socket belongs to the handler now
  // An answer was sent while the client may still be sending: read for a
  // moment before closing so that the answer is not lost to a reset.
  bool lingerOnClose_ = false;

  // Writes a, then b, in one gathered write.
  asio::awaitable<Status> writeRaw(std::string_view a, std::string_view b = {}) {
    error_code ec;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
    co_await asio::async_write(stream_.socket(), buffers, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      broken_ = true;
      co_return fail(Error("write: " + ec.message(), ec));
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
    std::string what = ec == asio::error::eof || ec == bhttp::error::partial_message ? "unexpected EOF"
                       : ec == beast::error::timeout                                    ? "no data within the time limit"
                                                                                        : ec.message();
    return fail(Error("read body: " + what, ec));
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
      c.stream_.expires_after(c.bodyTimeout_);
      n = co_await c.stream_.async_read_some(asio::buffer(buf.data(), want), asio::redirect_error(use_awaitable, ec));
      c.stream_.expires_never();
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
    c.stream_.expires_after(c.bodyTimeout_);
    co_await bhttp::async_read_some(c.stream_, c.buffer_, *c.parser_, asio::redirect_error(use_awaitable, ec));
    c.stream_.expires_never();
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

// Frames the answer: collected bodies get a Content-Length; longer ones and
// files without a declared length stream, chunked for HTTP/1.1 clients and
// ended by closing the connection for HTTP/1.0 ones. A header field with an
// invalid name or a value holding CR, LF or NUL is never sent: the whole
// answer becomes a plain 500 that closes the connection (one log line), and
// the write that would have sent it fails, as do all later ones.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& conn, const Request& req, bool chunkedAllowed, bool closeAfter)
      : conn_(conn), req_(req), head_(req.method == "HEAD"), chunkedAllowed_(chunkedAllowed), close_(closeAfter) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  asio::awaitable<Status> write(std::string_view data) override {
    if (conn_.upgraded_) co_return fail("write: connection upgraded");
    if (replaced_) co_return fail("write: answer replaced by an error");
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
      std::string first = std::move(pending_);
      pending_.clear();
      if (!chunkedAllowed_) co_return co_await sendHeader(first);
      chunked_ = true;
      co_return co_await sendHeader(chunk(first));
    }
    if (chunked_) co_return co_await conn_.writeRaw(chunk(data));
    co_return co_await conn_.writeRaw(data);
  }

  asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) override {
    if (conn_.upgraded_) co_return fail("write: connection upgraded");
    if (replaced_) co_return fail("write: answer replaced by an error");
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_) || length <= 0) co_return Status{};
    written_ += length;
    if (head_) co_return Status{};
    if (!headerSent_) {
      // Bytes written before the file go first. Without a declared length the
      // answer streams, so that writes after the file fit its framing too.
      std::string first = std::move(pending_);
      pending_.clear();
      if (!headers_.has("Content-Length") && chunkedAllowed_) chunked_ = true;
      if (chunked_ && !first.empty()) first = chunk(first);
      if (auto st = co_await sendHeader(first); !st) co_return st;
    }
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", length);
      if (auto st = co_await conn_.writeRaw(size); !st) co_return st;
    }
    if (auto st = co_await platform::sendFile(conn_.stream_.socket(), file, offset, length); !st) {
      conn_.broken_ = true;  // also when the file shrank under us: the framing is wrong now
      co_return st;
    }
    if (chunked_) co_return co_await conn_.writeRaw("\r\n");
    co_return Status{};
  }

  Result<Upgraded> upgrade() override {
    if (conn_.upgraded_) return fail("upgrade: connection taken already");
    if (headerSent_ || replaced_ || status_ != 0 || !pending_.empty()) {
      return fail("upgrade: the answer has begun");
    }
    if (conn_.bodyMode_ != Connection::BodyMode::none) return fail("upgrade: request has a body");
    conn_.upgraded_ = true;
    auto data = conn_.buffer_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn_.buffer_.consume(conn_.buffer_.size());
    return Upgraded{conn_.stream_.release_socket(), std::move(buffered)};
  }

  // Sends what the handler left: the header if not sent yet, collected
  // bytes, the final chunk.
  asio::awaitable<Status> finish() {
    if (conn_.upgraded_ || replaced_) co_return Status{};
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

  // After the handler failed: replaces its answer by a plain 500, which
  // finish() sends. False when part of the answer is out already.
  bool replaceUnsent() {
    if (headerSent_ || conn_.upgraded_) return false;
    setServerError();
    return true;
  }

 private:
  static std::string chunk(std::string_view data) {
    std::string out = fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
    return out;
  }

  // The plain 500 that replaces an answer of which nothing was sent.
  void setServerError() {
    static constexpr std::string_view kText = "internal server error\n";
    headers_ = Headers();
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    headers_.set("X-Content-Type-Options", "nosniff");
    headers_.set("Content-Length", std::to_string(kText.size()));
    status_ = 500;
    pending_ = kText;
    written_ = static_cast<int64_t>(kText.size());
    chunked_ = false;
    close_ = true;
  }

  asio::awaitable<Status> sendHeader(std::string_view firstBody) {
    headerSent_ = true;
    Status refused;
    for (const auto& [name, value] : headers_.fields()) {
      if (validField(name, value)) continue;
      writeLogLine(fmt::format("http: invalid response header field {} for {} {} from {}; answered 500 instead",
                               quote(name), req_.method, req_.target, req_.remoteAddr));
      refused = fail("write: invalid response header field " + quote(name));
      setServerError();
      replaced_ = true;
      firstBody = pending_;
      break;
    }
    if (!bodyAllowed(status_)) {
      headers_.remove("Content-Length");
      headers_.remove("Transfer-Encoding");
    } else if (chunked_) {
      headers_.set("Transfer-Encoding", "chunked");
    } else if (!headers_.has("Content-Length") && !head_) {
      // Streaming without a known length: the end of the body is the end of
      // the connection.
      close_ = true;
    }
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    std::string head = fmt::format(FMT_COMPILE("HTTP/1.1 {} {}\r\n"), status_, reason.empty() ? "status code" : reason);
    if (!headers_.has("Date")) head += "Date: " + formatHTTPDate(std::time(nullptr)) + "\r\n";
    if (close_) headers_.set("Connection", "close");
    for (const auto& [k, v] : headers_.fields()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    auto st = co_await conn_.writeRaw(head, head_ ? std::string_view() : firstBody);
    if (!refused) co_return refused;
    co_return st;
  }

  Connection& conn_;
  const Request& req_;  // for log lines
  Headers headers_;
  int status_ = 0;
  bool head_;
  bool chunkedAllowed_;  // false for HTTP/1.0 clients
  bool close_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool replaced_ = false;  // an invalid header turned the answer into a 500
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

// Answers a request that no handler sees with a plain-text error; the
// connection closes after it.
asio::awaitable<void> refuse(Connection& c, int status, std::string_view text) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}\n",
      status, reason, text.size() + 1, text);
  c.lingerOnClose_ = true;
  co_await c.writeRaw(answer);
}

asio::awaitable<void> badRequest(Connection& c) { co_await refuse(c, 400, "400 Bad Request"); }

// The status that refuses a request's transfer codings, or 0 when its body
// can be read: the server decodes "chunked" only, which must come last and
// once (otherwise the body's end is unknown: 400); any other coding is not
// implemented (501).
int transferCodingRefusal(const Parser::value_type& msg) {
  std::vector<std::string> codings;
  bool present = false;
  auto [begin, end] = msg.equal_range(bhttp::field::transfer_encoding);
  for (auto field = begin; field != end; ++field) {
    present = true;
    std::string_view list = field->value();
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // parameters
      size_t a = item.find_first_not_of(" \t");
      if (a == std::string_view::npos) continue;
      item = item.substr(a, item.find_last_not_of(" \t") - a + 1);
      codings.push_back(lowerText(item));
    }
  }
  if (!present) return 0;
  if (codings.empty() || codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") != 1) {
    return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

asio::awaitable<void> Connection::run(const Handler& handler, const ServerOptions& options) {
  bodyTimeout_ = options.bodyTimeout;
  bool first = true;
  for (;;) {
    if (buffer_.size() == 0 && buffer_.capacity() > 8 * 1024) buffer_.shrink_to_fit();  // idle cheaply
    if (!first && buffer_.size() == 0) {
      // Idle keep-alive connections wait without limit; the header timer
      // starts once the next request's first bytes are in. A read, unlike a
      // wait for readiness, tries the socket at once and needs no new
      // registration with the poller, so a request that is already there
      // costs no system call beyond its own read.
      error_code ec;
      size_t n = co_await stream_.socket().async_read_some(
          buffer_.prepare(std::max<size_t>(buffer_.capacity(), 512)), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer_.commit(n);
    }
    first = false;
    bodyMode_ = BodyMode::none;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    stream_.expires_after(options.headerTimeout);
    error_code ec;
    co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(*this, 431, "request header too large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await badRequest(*this);
      }
      break;
    }
    auto& msg = parser_->get();
    if (int status = transferCodingRefusal(msg); status != 0) {
      co_await refuse(*this, status, status == 501 ? "unsupported transfer coding" : "invalid transfer encoding");
      break;
    }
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
    req.version = static_cast<int>(msg.version());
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
    ConnWriter writer(*this, req, msg.version() >= 11, !keepAlive);
    std::exception_ptr thrown;
    try {
      co_await handler(req, writer);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      writeLogLine(fmt::format("http: handler failed for {} {} from {}: {}", req.method, req.target, remote_,
                               describeException(thrown)));
      if (upgraded_) co_return;
      if (!writer.replaceUnsent()) break;  // part of the answer is out: closing is the only end left
    }
    if (upgraded_) co_return;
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
  if (!upgraded_) {
    error_code ec;
    auto& sock = stream_.socket();
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (!broken_ && (lingerOnClose_ || (parser_ && !bodyDone()))) {
      // Give the client a moment to read the answer before the unread rest
      // of its request makes the close a reset.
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

}  // namespace

// What the server's connections and listeners share. Each of their
// coroutines holds it, so the Server object may go while they still run.
struct detail::ServerState {
  Runtime* rt = nullptr;
  Handler handler;
  ServerOptions options;
  // Listeners, each on a strand of its own so that stop() can close it
  // while its accept loop runs.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // added by listen() before start()

  std::mutex mu;
  std::vector<tcp::endpoint> bound;  // GUARDED_BY(mu): the listeners' addresses
  std::condition_variable stoppedChanged;
  bool started = false;   // GUARDED_BY(mu)
  bool stopped = false;   // GUARDED_BY(mu)
  std::list<std::weak_ptr<Connection>> connections;  // GUARDED_BY(mu): the ones still running

  // Registers a new connection; false after stop().
  bool enter(const std::shared_ptr<Connection>& conn, std::list<std::weak_ptr<Connection>>::iterator& at) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    at = connections.insert(connections.end(), conn);
    return true;
  }
  void leave(std::list<std::weak_ptr<Connection>>::iterator at) {
    std::lock_guard lock(mu);
    connections.erase(at);
  }
};

namespace {

asio::awaitable<void> serveConnection(std::shared_ptr<detail::ServerState> shared, tcp::socket socket) {
  // Nothing may leave this coroutine: an exception here would end the
  // process. A failure ends its connection only.
  std::string remote;
  try {
    auto conn = std::make_shared<Connection>(std::move(socket));
    remote = conn->remote_;
    std::list<std::weak_ptr<Connection>>::iterator at;
    if (!shared->enter(conn, at)) co_return;
    struct Leave {
      detail::ServerState& shared;
      std::list<std::weak_ptr<Connection>>::iterator at;
      ~Leave() { shared.leave(at); }
    } leave{*shared, at};
    co_await conn->run(shared->handler, shared->options);
  } catch (...) {
    writeLogLine(fmt::format("http: connection from {} failed: {}", remote, describeException(std::current_exception())));
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<detail::ServerState> shared, tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(shared->rt->connectionContext()),
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a passing failure: wait a little and go on.
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

Server::Server(Runtime& rt, Handler handler, ServerOptions options)
    : rt_(rt), shared_(std::make_shared<detail::ServerState>()) {
  shared_->rt = &rt;
  shared_->handler = std::move(handler);
  shared_->options = options;
}

Server::~Server() { stop(); }

Status Server::listen(std::string_view addr) {
  auto failure = [&](std::string_view op, const error_code& ec) {
    return fail(systemError(ec, fmt::format("listen tcp {}: {}", addr, op), ""));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return fail(Error::context(hp.error(), fmt::format("listen tcp {}", addr)));
  error_code ec;
  tcp::endpoint endpoint;
  tcp::resolver resolver(rt_.io());
  if (hp->host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "::", hp->port.empty() ? "0" : hp->port,
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return failure("lookup", ec);
    endpoint = results.begin()->endpoint();
  } else {
    auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, tcp::resolver::passive, ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (ec) return failure("lookup", ec);
    // One listener for the first address, as a plain TCP listen would.
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(rt_.io()));
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return failure("socket", ec);
  if (endpoint.protocol() == tcp::v6() && hp->host.empty()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  auto local = acceptor->local_endpoint(ec);
  if (ec) return failure("listen", ec);
  std::lock_guard lock(shared_->mu);
  if (shared_->started || shared_->stopped) return fail(fmt::format("listen tcp {}: server started already", addr));
  shared_->acceptors.push_back(std::move(acceptor));
  shared_->bound.push_back(local);
  return {};
}

std::vector<tcp::endpoint> Server::endpoints() const {
  std::lock_guard lock(shared_->mu);
  return shared_->bound;
}

uint16_t Server::port() const {
  auto eps = endpoints();
  return eps.empty() ? 0 : eps.front().port();
}

void Server::start() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->started || shared_->stopped) return;
    shared_->started = true;
  }
  platform::raiseOpenFileLimit();
  platform::ignoreBrokenPipeSignal();
  for (auto& acceptor : shared_->acceptors) {
    asio::co_spawn(acceptor->get_executor(), acceptLoop(shared_, *acceptor), asio::detached);
  }
}

void Server::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    for (const auto& weak : shared_->connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  shared_->stoppedChanged.notify_all();
  // Each listener and connection is closed on its own strand, never beside
  // an operation of its coroutine.
  for (auto& acceptor : shared_->acceptors) {
    asio::post(acceptor->get_executor(), [shared = shared_, a = acceptor.get()] {
      error_code ec;
      a->close(ec);
    });
  }
  for (auto& conn : open) {
    asio::post(conn->stream_.get_executor(), [conn] { conn->abort(); });
  }
}

Status Server::serve() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->bound.empty()) return fail("serve: not listening");
  }
  start();
  rt_.start();
  std::unique_lock lock(shared_->mu);
  shared_->stoppedChanged.wait(lock, [this] { return shared_->stopped; });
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
