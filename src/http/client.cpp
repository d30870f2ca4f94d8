#include "http/client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mossdrop::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kSendBuffer = 64 * 1024;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Where a request goes, taken from its URL.
struct Target {
  bool tls = false;
  bool ipLiteral = false;
  std::string host;        // for the lookup, SNI and verification; no brackets
  std::string port;        // decimal
  std::string hostHeader;  // value of "Host"
  std::string resource;    // path and query as sent in the request line
  std::string key;         // the idle connections' key: scheme, host, port
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Target> parseTarget(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return fail("invalid URL");
  Target t;
  auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fail(fmt::format("unsupported URL scheme \"{}\"", std::string_view(url->scheme())));
  }
  t.tls = scheme == boost::urls::scheme::https;
  if (!url->has_authority() || url->encoded_host().empty()) return fail("URL without a host");
  if (url->has_userinfo()) return fail("URL with user information");
  auto type = url->host_type();
  if (type == boost::urls::host_type::ipvfuture) return fail("unsupported host address in URL");
  t.ipLiteral = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  t.host = url->host_address();
  uint16_t defaultPort = t.tls ? 443 : 80;
  uint16_t port = defaultPort;
  if (url->has_port() && !url->port().empty()) {
    port = url->port_number();
    if (port == 0) return fail(fmt::format("invalid port \"{}\" in URL", std::string_view(url->port())));
  }
  t.port = std::to_string(port);
  std::string host(std::string_view(url->encoded_host()));  // IPv6 addresses keep their brackets here
  t.hostHeader = port == defaultPort ? host : host + ":" + t.port;
  t.resource = url->encoded_path().empty() ? "/" : std::string(std::string_view(url->encoded_path()));
  if (url->has_query()) {
    t.resource += '?';
    t.resource += std::string_view(url->encoded_query());
  }
  t.key = fmt::format("{}://{}:{}", t.tls ? "https" : "http", asciiLower(host), t.port);
  return t;
}

// Field names and values must not break the request's framing.
bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return value.find_first_of("\r\n", 0) == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool methodSendsLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::string requestHead(const ClientRequest& req, const Target& t, bool sendLength) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, t.resource);
  if (!req.headers.has("Host")) head += fmt::format("Host: {}\r\n", t.hostHeader);
  for (const auto& [name, value] : req.headers.fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (sendLength) head += fmt::format("Content-Length: {}\r\n", req.contentLength);
  head += "\r\n";
  return head;
}

// An error of a socket operation: the time limit, the end of the stream, or
// the system's message with its code.
Error netError(std::string_view op, const error_code& ec) {
  if (ec == beast::error::timeout) return Error::context(errTimeLimit, op);
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == ssl::error::stream_truncated) {
    return Error(fmt::format("{}: unexpected EOF", op), ec);
  }
  return Error(fmt::format("{}: {}", op, ec.message()), ec);
}

// One connection to one scheme, host and port. Every operation on it runs on
// its strand, which also runs the stream's timer, as Beast requires.
struct Conn {
  // Beast reads at most what the buffer has room for: a buffer left at the
  // size of a header would take a large body a few hundred bytes per read.
  Conn(const asio::any_io_executor& executor, std::string key)
      : strand(asio::make_strand(executor)), key(std::move(key)) {
    buffer.reserve(64 * 1024);
  }

  asio::any_io_executor strand;
  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;  // bytes read past what the parser consumed
  Clock::time_point idleSince;

  bool open() const { return plain.has_value() || tls.has_value(); }
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
  // Calls f with the stream in use (f returns the same type for both).
  template <class F>
  auto visit(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
  void setDeadline(Clock::time_point deadline) {
    if (deadline == kNoDeadline) {
      lowest().expires_never();
    } else {
      lowest().expires_at(deadline);
    }
  }
  void close() {
    tls.reset();
    plain.reset();
    buffer.clear();
  }
};

// Ends a connection on its strand, after the last handler of its timer: a
// connection's objects are never touched from two threads at once.
void discard(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  auto strand = conn->strand;
  asio::post(strand, [conn = std::move(conn)] {});
}

// True when an idle connection has neither data nor an end of stream waiting:
// a server that closed it, or sent anything unasked, makes it unusable. Runs
// on the connection's strand.
bool stillIdle(Conn& conn) {
  auto& sock = conn.lowest().socket();
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  bool idle = ec == asio::error::would_block;
  error_code ignored;
  sock.non_blocking(false, ignored);
  return idle;
}

// Idle connections by key, most recently used last.
class ConnPool {
 public:
  ConnPool(size_t maxIdle, Clock::duration idleTimeout) : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

  // An idle connection for key that still looks usable, or null.
  std::unique_ptr<Conn> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        conn = std::move(it->second.back());
        it->second.pop_back();
      }
      if (Clock::now() - conn->idleSince < idleTimeout_) return conn;
      discard(std::move(conn));
    }
  }

  ~ConnPool() {
    for (auto& [key, list] : idle_) {
      for (auto& conn : list) discard(std::move(conn));
    }
  }

  void put(std::unique_ptr<Conn> conn) {
    std::vector<std::unique_ptr<Conn>> closing;  // closed outside the lock
    auto now = Clock::now();
    conn->idleSince = now;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[conn->key];
      for (auto& c : list) {
        if (now - c->idleSince >= idleTimeout_) closing.push_back(std::move(c));
      }
      std::erase(list, nullptr);
      if (list.size() < maxIdle_) {
        list.push_back(std::move(conn));
      } else {
        closing.push_back(std::move(conn));
      }
    }
    for (auto& c : closing) discard(std::move(c));
  }

 private:
  std::mutex mu_;  // guards idle_
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  const size_t maxIdle_;
  const Clock::duration idleTimeout_;
};

// Runs work on a connection's strand and resumes the caller on its own
// executor. An exception inside becomes an error value.
template <class T>
asio::awaitable<Result<T>> onStrand(const asio::any_io_executor& strand, asio::awaitable<Result<T>> work) {
  auto [ep, result] = co_await asio::co_spawn(strand, std::move(work), asio::as_tuple(use_awaitable));
  if (ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    co_return fail("internal error: " + what);
  }
  co_return std::move(result);
}

// Resolves the host and connects, then shakes hands for HTTPS. Runs on the
// connection's strand.
asio::awaitable<Status> connect(Conn& conn, const Target& t, Clock::time_point deadline, ssl::context& tlsContext) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver::results_type endpoints;
  {
    // The lookup has no timer of its own; one cancels it at the deadline.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor);
    if (deadline != kNoDeadline) {
      timer.expires_at(deadline);
      timer.async_wait([resolver](const error_code& e) {
        if (!e) resolver->cancel();
      });
    }
    auto flags = t.ipLiteral ? tcp::resolver::numeric_host : tcp::resolver::flags();
    endpoints = co_await resolver->async_resolve(t.host, t.port, flags, asio::redirect_error(use_awaitable, ec));
    timer.cancel();
  }
  if (ec == asio::error::operation_aborted && Clock::now() >= deadline) {
    co_return fail(Error::context(errTimeLimit, "lookup " + t.host));
  }
  if (ec) co_return fail(netError("lookup " + t.host, ec));

  if (t.tls) {
    conn.tls.emplace(conn.strand, tlsContext);
  } else {
    conn.plain.emplace(conn.strand);
  }
  conn.setDeadline(deadline);
  co_await conn.lowest().async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return fail(netError("connect", ec));
  conn.lowest().socket().set_option(tcp::no_delay(true), ec);
  if (!t.tls) co_return Status{};

  SSL* session = conn.tls->native_handle();
  // SNI carries names only; certificates are checked against the name or
  // the address the URL gave.
  bool named = t.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), t.host.c_str()) == 1
                           : SSL_set_tlsext_host_name(session, t.host.c_str()) == 1 &&
                                 SSL_set1_host(session, t.host.c_str()) == 1;
  if (!named) co_return fail("TLS: cannot set the server name " + t.host);
  co_await conn.tls->async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    long verify = SSL_get_verify_result(session);
    if (verify != X509_V_OK) {
      co_return fail(
          fmt::format("TLS handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    co_return fail(netError("TLS handshake", ec));
  }
  co_return Status{};
}

// What an attempt got to, which decides whether it may be repeated.
struct Progress {
  bool bodyPulled = false;     // bytes were taken from the request's body
  bool answerStarted = false;  // bytes of an answer arrived
  bool requestBroken = false;  // the request was not sent completely
};

// Sends the request and reads the answer's header. Runs on the connection's
// strand.
asio::awaitable<Result<std::unique_ptr<Parser>>> exchange(Conn& conn, const Target& t, const ClientRequest& req,
                                                          const std::string& head, Clock::time_point deadline,
                                                          ssl::context& tlsContext, Progress& progress) {
  // A kept connection that the server closed, or sent anything unasked on,
  // is replaced by a new one.
  if (conn.open() && !stillIdle(conn)) conn.close();
  if (!conn.open()) {
    if (auto st = co_await connect(conn, t, deadline, tlsContext); !st) co_return fail(st.error());
  }
  conn.setDeadline(deadline);
  error_code ec;
  auto write = [&](asio::const_buffer data) {
    return conn.visit([&](auto& s) { return asio::async_write(s, data, asio::redirect_error(use_awaitable, ec)); });
  };
  co_await write(asio::buffer(head));
  if (ec) co_return fail(netError("write request", ec));

  std::optional<Error> sendError;
  if (req.body != nullptr && req.contentLength > 0) {
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(req.contentLength, kSendBuffer)));
    int64_t remaining = req.contentLength;
    while (remaining > 0 && !sendError) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
      progress.bodyPulled = true;
      auto n = co_await req.body->read(std::span<char>(buf.data(), want));
      if (!n) co_return fail(Error::context(n.error(), "read request body"));
      if (*n == 0) {
        co_return fail(
            fmt::format("request body ended after {} of {} bytes", req.contentLength - remaining, req.contentLength));
      }
      co_await write(asio::buffer(buf.data(), *n));
      if (ec) sendError = netError("write request body", ec);
      remaining -= static_cast<int64_t>(*n);
    }
  }
  if (sendError) {
    // A server may answer early (a refusal) and close while the body is
    // still coming: its answer is worth more than the write error.
    progress.requestBroken = true;
    if (ec == beast::error::timeout) co_return fail(*sendError);
    conn.setDeadline(deadline);
  }

  auto parser = std::make_unique<Parser>();
  for (;;) {
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    co_await conn.visit([&](auto& s) {
      return bhttp::async_read_header(s, conn.buffer, *parser, asio::redirect_error(use_awaitable, ec));
    });
    if (parser->got_some() || conn.buffer.size() > 0) progress.answerStarted = true;
    if (ec) {
      if (sendError) co_return fail(*sendError);
      co_return fail(netError("read answer", ec));
    }
    int status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status < 100 || status >= 200 || status == 101) break;
    parser = std::make_unique<Parser>();
  }
  co_return std::move(parser);
}

// The answer's body, read from the connection that carries it.
class ResponseBody final : public BodyReader {
 public:
  ResponseBody(std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, std::shared_ptr<ConnPool> pool,
               bool reusable, std::string what)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        pool_(std::move(pool)),
        reusable_(reusable),
        what_(std::move(what)) {
    if (parser_->is_done()) finish();
  }
  ~ResponseBody() override { discard(std::move(conn_)); }

  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    if (failed_) co_return fail(*failed_);
    if (!conn_ || buf.empty()) co_return size_t{0};
    auto n = co_await onStrand(conn_->strand, readOnStrand(buf));
    if (!n) {
      failed_ = Error::context(n.error(), what_);
      discard(std::move(conn_));
      co_return fail(*failed_);
    }
    if (parser_->is_done()) finish();
    co_return n;
  }

 private:
  asio::awaitable<Result<size_t>> readOnStrand(std::span<char> buf) {
    if (pending_) co_return fail(*pending_);
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      error_code ec;
      co_await conn_->visit([&](auto& s) {
        return bhttp::async_read_some(s, conn_->buffer, *parser_, asio::redirect_error(use_awaitable, ec));
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == ssl::error::stream_truncated && parser_->need_eof()) {
        // Many servers end a body that runs to the connection's end without
        // closing TLS properly; the connection's end is the body's end.
        ec = {};
        parser_->put_eof(ec);
      }
      size_t n = buf.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec) {
        if (n == 0) co_return fail(netError("read body", ec));
        pending_ = netError("read body", ec);  // the bytes first, the error with the next read
      }
      if (n > 0 || parser_->is_done()) co_return n;
    }
  }

  // The body has ended: the connection goes back for reuse when the server
  // keeps it open and nothing beyond the answer arrived.
  void finish() {
    bool keep =
        reusable_ && !pending_ && parser_->get().keep_alive() && !parser_->need_eof() && conn_->buffer.size() == 0;
    if (keep) {
      pool_->put(std::move(conn_));
    } else {
      discard(std::move(conn_));
    }
  }

  std::unique_ptr<Conn> conn_;  // null once the body has ended or failed
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<ConnPool> pool_;
  bool reusable_;
  std::string what_;
  std::optional<Error> pending_;
  std::optional<Error> failed_;
};

}  // namespace

struct Client::Shared {
  asio::any_io_executor executor;
  ClientOptions options;
  ssl::context tlsContext{ssl::context::tls_client};
  std::shared_ptr<ConnPool> pool;
  std::optional<Error> tlsSetupError;
};

Client::Client(asio::any_io_executor executor, ClientOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->executor = std::move(executor);
  shared_->options = options;
  shared_->pool = std::make_shared<ConnPool>(options.maxIdlePerHost, options.idleTimeout);
  error_code ec;
  shared_->tlsContext.set_default_verify_paths(ec);
  if (!ec) shared_->tlsContext.set_verify_mode(ssl::verify_peer, ec);
  if (ec) shared_->tlsSetupError = Error("TLS: load root certificates: " + ec.message());
}

Client::~Client() = default;

asio::awaitable<Result<ClientResponse>> Client::send(const ClientRequest& req) {
  std::shared_ptr<Shared> shared = shared_;  // the pool and the TLS context stay while this runs
  std::string what = req.method + " " + req.url;
  auto target = parseTarget(req.url);
  if (!target) co_return fail(Error::context(target.error(), what));
  if (!validMethod(req.method)) co_return fail(what + ": invalid method");
  for (const auto& [name, value] : req.headers.fields()) {
    if (!validField(name, value)) co_return fail(fmt::format("{}: invalid header field \"{}\"", what, name));
  }
  if (req.contentLength < 0 || (req.contentLength > 0 && req.body == nullptr)) {
    co_return fail(fmt::format("{}: invalid content length {}", what, req.contentLength));
  }
  if (target->tls && shared->tlsSetupError) co_return fail(Error::context(*shared->tlsSetupError, what));

  Clock::time_point deadline = kNoDeadline;
  auto now = Clock::now();
  for (auto limit : {shared->options.timeout, req.timeout}) {
    if (limit.count() > 0) deadline = std::min(deadline, now + limit);
  }
  std::string head = requestHead(req, *target, req.body != nullptr || methodSendsLength(req.method));
  bool reusable = asciiLower(req.headers.get("Connection")).find("close") == std::string::npos;

  for (bool retried = false;; retried = true) {
    std::unique_ptr<Conn> conn = retried ? nullptr : shared->pool->take(target->key);
    bool reused = conn != nullptr;
    if (!conn) conn = std::make_unique<Conn>(shared->executor, target->key);
    Progress progress;
    auto parser =
        co_await onStrand(conn->strand, exchange(*conn, *target, req, head, deadline, shared->tlsContext, progress));
    if (!parser) {
      discard(std::move(conn));
      // The server closed a connection that had been idle: once, on a new
      // one, unless the body cannot be pulled again.
      bool stale = reused && !progress.answerStarted && !progress.bodyPulled && !is(parser.error(), errTimeLimit);
      if (stale && !retried) continue;
      co_return fail(Error::context(parser.error(), what));
    }
    ClientResponse response;
    const auto& msg = (*parser)->get();
    response.status = msg.result_int();
    response.reason = std::string(msg.reason());
    for (const auto& field : msg) response.headers.add(field.name_string(), std::string(field.value()));
    if (auto length = (*parser)->content_length()) response.contentLength = static_cast<int64_t>(*length);
    response.body = std::make_unique<ResponseBody>(std::move(conn), std::move(*parser), shared->pool,
                                                   reusable && !progress.requestBroken, what);
    co_return std::move(response);
  }
}

}  // namespace mossdrop::http
