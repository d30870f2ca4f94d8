/*
 * Provides the target's client for the main computer's /sync/v1 API. Blocking calls such as
 * request, send, manifest and the read helpers spawn a coroutine on the runtime's executor and
 * block the calling thread on its future. sendReport is itself a coroutine, used by the reporter.
 * Any status other than 200, 204 or 206 becomes an error quoting up to kErrorQuote bytes of the
 * body. Request bodies come from BodyReader implementations: TextBody for reports and FileBody for
 * byte ranges of a file, wrapped by the progress tracker for transfers.
 */
#include "target/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "core/format.h"
#include "platform/paths.h"
#include "syncproto/json.h"
#include "syncproto/manifest.h"
#include "transfer/chunk.h"

namespace mossdrop {

namespace asio = boost::asio;

namespace {

// The timeout for status posts, used in place of the client's kPeerRequestLimit.
constexpr std::chrono::seconds kReportDeadline{5};
// The most body bytes quoted in an error message.
constexpr size_t kErrorQuote = 256;

// Trims ASCII whitespace from both ends.
std::string trimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A short body held in memory.
class TextBody final : public http::BodyReader {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  // Copies up to buf's size and returns 0 once the text is used up; the viewed text must outlive
  // the body.
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size());
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view text_;
};

}  // namespace

// Returns nullopt when the header is absent, empty, not wholly decimal or out of range. "12" gives
// 12, "12a" gives nullopt, and "-5" gives -5, so callers check the sign themselves.
std::optional<int64_t> decimalHeader(const http::ClientResponse& response, std::string_view name) {
  std::string_view text = response.headers.get(name);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SyncPeer::SyncPeer(http::Runtime& rt, std::string address, std::string key)
    : rt_(rt),
      address_(std::move(address)),
      key_(std::move(key)),
      client_(rt.executor(), http::ClientOptions{
                                 .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPeerRequestLimit)}) {}

Result<std::unique_ptr<SyncPeer>> SyncPeer::create(http::Runtime& rt, std::string_view url, std::string key) {
  const Error badURL("use an HTTP or HTTPS URL for -sync");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(badURL);
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.host().empty() || u.has_userinfo() ||
      u.has_query() || u.has_fragment()) {
    return fail(badURL);
  }
  // The key is checked after the URL, so a bad URL is reported first.
  if (key.empty()) return fail("set MOSSDROP_SYNC_KEY or use -sync-key");
  u.normalize();
  std::string address(u.buffer());
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/sync/v1";
  return std::unique_ptr<SyncPeer>(new SyncPeer(rt, std::move(address), std::move(key)));
}

template <class T>
T SyncPeer::wait(asio::awaitable<T> work) {
  return asio::co_spawn(rt_.executor(), std::move(work), asio::use_future).get();
}

Result<http::ClientResponse> SyncPeer::request(std::string_view method, std::string_view endpoint,
                                               std::string_view name, std::string_view before,
                                               std::string_view after, platform::File* file) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = address_ + std::string(endpoint);
  // The path query is added only for a non-empty name, so manifest requests carry none.
  if (!name.empty()) req.url += "?path=" + queryEscape(name);
  std::unique_ptr<http::BodyReader> body;
  if (file != nullptr) {
    auto info = file->info();
    if (!info) return fail(info.error());
    // An empty file gets Content-Length 0 and no body reader.
    req.contentLength = info->size;
    if (info->size > 0) {
      body = progress_.reader(fileBody(*file, 0, info->size), info->size, true);
      req.body = body.get();
    }
  }
  req.headers.set("Authorization", "Bearer " + key_);
  // Both digest headers are sent even when empty, as for deletions and plain GETs.
  req.headers.set("X-Sync-Before", std::string(before));
  req.headers.set("X-Sync-After", std::string(after));
  return send(req);
}

Result<http::ClientResponse> SyncPeer::send(const http::ClientRequest& request) {
  auto response = wait(client_.send(request));
  if (!response) return response;
  int status = response->status;
  // Only these statuses pass; every other status, redirects included, becomes an error.
  if (status == 200 || status == 204 || status == 206) return response;
  std::string quoted(kErrorQuote, '\0');
  size_t got = 0;
  // Reads at most kErrorQuote bytes for the message; a read error or end of body keeps what came
  // so far.
  while (got < quoted.size()) {
    auto n = readBody(*response, std::span<char>(quoted.data() + got, quoted.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  quoted.resize(got);
  std::string reason = response->reason;
  // An empty reason phrase is replaced by the standard one for the status.
  if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status)));
  return fail(fmt::format("main computer returned {} {}: {}", status, reason, trimSpace(quoted)));
}

Result<SyncManifest> SyncPeer::manifest() {
  auto response = request("GET", "/manifest", "", "", "");
  if (!response) return fail(response.error());
  auto text = readAll(*response);
  if (!text) return fail(text.error());
  // The document lives only while it is decoded: one arena for all of it.
  boost::json::monotonic_resource arena;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec, &arena);
  if (ec) return fail(Error("decode file list: " + ec.message(), ec));
  auto decoded = syncManifestFromJson(doc);
  if (!decoded) return fail(decoded.error());
  // The ID and every file digest must be valid, and the document must have had a file list.
  if (!validDigest(decoded->manifest.ID) || !decoded->hasFiles) return fail("invalid sync file list");
  for (const auto& [name, digest] : decoded->manifest.Files) {
    if (!validDigest(digest)) return fail(fmt::format("invalid file digest for {}", quote(name)));
  }
  return std::move(decoded->manifest);
}

// targetID and report are taken by value so they stay alive across the suspensions below. A failed
// post or read is ignored and the report is not resent.
asio::awaitable<void> SyncPeer::sendReport(std::string targetID, SyncReport report) {
  std::string json = writeJson(syncReportJson(report));
  http::ClientRequest req;
  req.method = "POST";
  req.url = address_ + "/status";
  req.headers.set("Authorization", "Bearer " + key_);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Sync-Target", std::move(targetID));
  // The body views json, which lives until the coroutine returns.
  TextBody body(json);
  req.body = &body;
  req.contentLength = static_cast<int64_t>(json.size());
  req.timeout = kReportDeadline;
  auto response = co_await client_.send(req);
  if (response) {
    // The reply body is read and dropped until end or error.
    char sink[512];
    while (true) {
      auto n = co_await response->body->read(sink);
      if (!n || *n == 0) break;
    }
  }
}

// Returns fewer bytes than buf holds only at the body's end, which bodyReader relies on.
Result<size_t> SyncPeer::readBody(http::ClientResponse& response, std::span<char> buf) {
  // One trip to the I/O threads fills as much of buf as the body gives, so
  // the waiting thread wakes once per buffer, not once per network read.
  auto fill = [](http::BodyReader& body, std::span<char> out) -> asio::awaitable<Result<size_t>> {
    size_t got = 0;
    while (got < out.size()) {
      auto n = co_await body.read(out.subspan(got));
      if (!n) co_return n;  // the exchange is lost; so are the bytes before
      if (*n == 0) break;
      got += *n;
    }
    co_return got;
  };
  return wait(fill(*response.body, buf));
}

// Appends 64 KiB reads until one returns 0; any read error discards everything read.
Result<std::string> SyncPeer::readAll(http::ClientResponse& response) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = readBody(response, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A zero content length skips reading; a read error ends the drain quietly.
void SyncPeer::discard(http::ClientResponse& response) {
  if (response.contentLength == 0) return;
  char buf[4096];
  while (true) {
    auto n = readBody(response, buf);
    if (!n || *n == 0) return;
  }
}

// The reader holds response by reference and must not outlive it.
SyncReader SyncPeer::bodyReader(http::ClientResponse& response) {
  // A read that came back short has met the body's end (readBody fills the
  // buffer otherwise), so the next one needs no trip to the I/O threads.
  return [this, &response, ended = false](std::span<char> buf) mutable -> Result<size_t> {
    // An empty buffer returns 0 without a trip to the I/O threads.
    if (ended || buf.empty()) return size_t{0};
    auto n = readBody(response, buf);
    if (n && *n < buf.size()) ended = true;
    return n;
  };
}

namespace {

// Reads the file on the I/O thread that sends it: a target's runtime serves
// only its own one exchange at a time, and a hop to the blocking pool for
// each piece of the client's send buffer would cost more than the read.
class FileBody final : public http::BodyReader {
 public:
  // Serves bytes in [offset, offset + length); end_ is exclusive.
  FileBody(platform::File& file, int64_t offset, int64_t length) : file_(file), pos_(offset), end_(offset + length) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    // With pos 100, end 150 and a 64-byte buffer, want is 50; the next call returns 0.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - pos_));
    if (want == 0) co_return size_t{0};
    auto n = file_.readAt(buf.first(want), pos_);
    // pos advances by the bytes actually read, so a short read continues where it stopped; a
    // failed read leaves pos unchanged.
    if (n) pos_ += static_cast<int64_t>(*n);
    co_return n;
  }

 private:
  platform::File& file_;
  int64_t pos_;
  int64_t end_;
};

}  // namespace

// The reader refers to file, which must stay open until the body has been sent.
std::unique_ptr<http::BodyReader> SyncPeer::fileBody(platform::File& file, int64_t offset, int64_t length) {
  return std::make_unique<FileBody>(file, offset, length);
}

}  // namespace mossdrop
