#include "browser/serve_file.h"

#include <fmt/format.h>

#include "browser/byte_range.h"
#include "browser/content_type.h"
#include "core/random.h"
#include "http/http_date.h"
#include "platform/fs.h"

namespace mossdrop {

namespace asio = boost::asio;

namespace {

// Files up to this size are read into memory and sent with the header.
constexpr int64_t kReadWhole = 64 * 1024;

enum class Precondition { proceed, notModified, failed };

bool readOnlyMethod(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The conditional headers in the order that HTTP gives them precedence.
// Without entity tags, "If-Match" holds only for "*" and "If-None-Match"
// matches only "*".
Precondition checkPreconditions(const http::Request& r, std::optional<int64_t> modified) {
  const http::Headers& h = r.headers;
  if (h.has("If-Match")) {
    if (h.get("If-Match") != "*") return Precondition::failed;
  } else if (auto since = http::parseHTTPDate(h.get("If-Unmodified-Since")); since && modified) {
    if (*modified > *since) return Precondition::failed;
  }
  if (h.has("If-None-Match")) {
    if (h.get("If-None-Match") == "*") {
      return readOnlyMethod(r) ? Precondition::notModified : Precondition::failed;
    }
  } else if (readOnlyMethod(r)) {
    if (auto since = http::parseHTTPDate(h.get("If-Modified-Since")); since && modified && *modified <= *since) {
      return Precondition::notModified;
    }
  }
  return Precondition::proceed;
}

// Whether the "Range" header may be used: an "If-Range" date must equal
// the file's modification time; an entity tag never matches.
bool rangeAllowed(const http::Request& r, std::optional<int64_t> modified) {
  if (!r.headers.has("If-Range")) return true;
  std::string_view value = r.headers.get("If-Range");
  if (value.starts_with('"') || value.starts_with("W/")) return false;
  auto date = http::parseHTTPDate(value);
  return date && modified && *date == *modified;
}

std::string rangeText(const ByteRange& range, int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

}  // namespace

asio::awaitable<void> fileOpenFailure(http::ResponseWriter& w, Error err) {
  w.header().remove("Content-Disposition");
  if (isNotExist(err)) {
    co_await http::plainError(w, 404, "404 page not found");
  } else if (is(err, std::errc::permission_denied) || is(err, std::errc::operation_not_permitted)) {
    co_await http::plainError(w, 403, "403 Forbidden");
  } else {
    co_await http::plainError(w, 500, "500 Internal Server Error");
  }
}

asio::awaitable<void> serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path) {
  auto file = platform::openRead(path);
  if (!file) {
    // Awaited here, so that the error it refers to is still alive.
    co_await fileOpenFailure(w, file.error());
    co_return;
  }
  auto info = file->info();
  if (!info) {
    co_await fileOpenFailure(w, info.error());
    co_return;
  }
  co_await serveOpenFile(r, w, std::move(*file), std::move(*info), path);
}

asio::awaitable<void> serveOpenFile(http::Request& r, http::ResponseWriter& w, platform::File file,
                                    platform::FileInfo info, std::string path) {
  if (!info.isRegular()) {
    co_await http::plainError(w, 404, "404 page not found");
    co_return;
  }
  const int64_t size = info.size;
  // HTTP dates have whole seconds; a time at or before 1970 means the file
  // system has none.
  std::optional<int64_t> modified;
  if (info.modTimeNs > 0) modified = info.modTimeNs / 1'000'000'000;

  http::Headers& h = w.header();
  if (modified) h.set("Last-Modified", http::formatHTTPDate(*modified));
  switch (checkPreconditions(r, modified)) {
    case Precondition::notModified:
      h.remove("Content-Type");
      h.remove("Content-Length");
      w.writeHeader(304);
      co_return;
    case Precondition::failed:
      w.writeHeader(412);
      co_return;
    case Precondition::proceed:
      break;
  }

  RangeRequest ranges;
  if (r.headers.has("Range") && rangeAllowed(r, modified)) ranges = parseRange(r.headers.get("Range"), size);
  const bool head = r.method == "HEAD";

  // A small file that is sent whole is read first: its first bytes give the
  // type, and it leaves with the header in one write, which costs less than
  // a second system call to send it.
  std::string body;
  const bool readWhole = ranges.result == RangeRequest::Outcome::whole && !head && size <= kReadWhole;
  if (readWhole) {
    body.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < body.size()) {
      auto n = file.readAt(std::span(body).subspan(got), static_cast<int64_t>(got));
      if (!n || *n == 0) {
        // A file that shrank since it was examined cannot be sent as it was
        // announced.
        Error err = n ? Error("read " + path + ": file ended early") : n.error();
        co_await fileOpenFailure(w, std::move(err));
        co_return;
      }
      got += *n;
    }
  }

  std::string type(h.get("Content-Type"));
  if (type.empty()) {
    type = contentTypeByExtension(path);
    if (type.empty() && readWhole) {
      type = sniffContentType(std::string_view(body).substr(0, kSniffBytes));
    } else if (type.empty()) {
      char first[kSniffBytes];
      auto n = file.readAt(first, 0);
      if (!n) {
        co_await fileOpenFailure(w, n.error());
        co_return;
      }
      type = sniffContentType(std::string_view(first, *n));
    }
    h.set("Content-Type", type);
  }
  h.set("Accept-Ranges", "bytes");

  switch (ranges.result) {
    case RangeRequest::Outcome::unsatisfiable:
      h.set("Content-Range", fmt::format("bytes */{}", size));
      co_await http::plainError(w, 416, "requested range not satisfiable");
      co_return;

    case RangeRequest::Outcome::whole:
      h.set("Content-Length", std::to_string(size));
      w.writeHeader(200);
      if (head) co_return;
      if (readWhole) {
        co_await w.write(body);
      } else {
        co_await w.sendFile(file, 0, size);
      }
      co_return;

    case RangeRequest::Outcome::partial:
      break;
  }

  if (ranges.ranges.size() == 1) {
    const ByteRange& one = ranges.ranges.front();
    h.set("Content-Range", rangeText(one, size));
    h.set("Content-Length", std::to_string(one.length));
    w.writeHeader(206);
    if (head) co_return;
    co_await w.sendFile(file, one.start, one.length);
    co_return;
  }

  // Several ranges: each part's header is small, so all of them are built
  // first and the total length is known before anything is sent.
  unsigned char random[15];
  randomBytes(random);
  const std::string boundary = hexEncode(random);
  std::vector<std::string> partHeads;
  int64_t total = 0;
  for (const ByteRange& range : ranges.ranges) {
    partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                    partHeads.empty() ? "" : "\r\n", boundary, rangeText(range, size), type));
    total += static_cast<int64_t>(partHeads.back().size()) + range.length;
  }
  const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  total += static_cast<int64_t>(closing.size());
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.writeHeader(206);
  if (head) co_return;
  for (size_t i = 0; i < partHeads.size(); ++i) {
    if (auto st = co_await w.write(partHeads[i]); !st) co_return;
    if (auto st = co_await w.sendFile(file, ranges.ranges[i].start, ranges.ranges[i].length); !st) co_return;
  }
  co_await w.write(closing);
}

}  // namespace mossdrop
