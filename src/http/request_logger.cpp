/*
 * Wraps a handler so that each served request yields one coloured log line. A StatusWriter sits
 * between the handler and the real writer and remembers the first status. The elapsed time is
 * measured on the steady clock around the handler. clientIP prefers the forwarding headers to the
 * socket address. The line escapes the fields the client controls.
 */
#include "http/request_logger.h"

#include <fmt/compile.h>

#include <chrono>

#include "core/log.h"

namespace mossdrop::http {

// Later statuses are not forwarded at all, so the inner writer only ever sees the first.
void StatusWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  inner_.writeHeader(status);
}

asio::awaitable<Status> StatusWriter::write(std::string_view data) {
  // Body bytes without a status mean 200, the default the writer sends.
  if (status_ == 0) status_ = 200;
  co_return co_await inner_.write(data);
}

asio::awaitable<Status> StatusWriter::sendFile(platform::File& file, int64_t offset, int64_t length) {
  if (status_ == 0) status_ = 200;
  co_return co_await inner_.sendFile(file, offset, length);
}

Result<Upgraded> StatusWriter::upgrade() {
  auto taken = inner_.upgrade();
  // Set only when the take-over succeeded, so status() reports 101 only for connections that were
  // really taken.
  if (taken) upgraded_ = true;
  return taken;
}

std::string clientIP(const Request& r) {
  if (auto cf = r.headers.get("CF-Connecting-IP"); !cf.empty()) return std::string(cf);
  if (auto xff = r.headers.get("X-Forwarded-For"); !xff.empty()) {
    // Only the part before the first comma counts: "a , b" gives "a", and an element of only
    // whitespace gives "".
    std::string_view first = xff.substr(0, xff.find(','));
    constexpr std::string_view space = " \t\r\n\v\f";
    size_t a = first.find_first_not_of(space);
    if (a == std::string_view::npos) return "";
    return std::string(first.substr(a, first.find_last_not_of(space) - a + 1));
  }
  return r.remoteAddr;
}

std::string requestLogLine(int status, std::string_view method, std::string_view uri,
                           std::string_view client, std::chrono::nanoseconds elapsed) {
  // 5xx is red, 4xx yellow, and every other status, 1xx and 3xx included, green.
  std::string_view colour = status >= 500 ? kColourRed : status >= 400 ? kColourYellow : kColourGreen;
  // Method, URI and address come from the client: control characters in
  // them are escaped so that they cannot break or recolour the line.
  std::string line;
  line.reserve(96 + method.size() + uri.size() + client.size());
  line += colour;
  line += "HTTP ";
  // Left-aligned in three columns so that the fields after it line up.
  fmt::format_to(std::back_inserter(line), FMT_COMPILE("{:<3}"), status);
  line += kColourReset;
  line += ' ';
  appendEscapedPadded(line, method, 4);
  line += ' ';
  appendEscapedPadded(line, uri, 28);
  line += " from ";
  appendEscapedPadded(line, client, 15);
  line += " in ";
  line += formatDuration(elapsed);
  return line;
}

Handler requestLogger(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    StatusWriter recorder(w);
    co_await next(r, recorder);
    // A handler that wrote nothing is logged as 200.
    int status = recorder.status() == 0 ? 200 : recorder.status();
    // Failed sync and chunk requests are still logged.
    if (status < 400 && (r.path.starts_with("/sync/") || r.path == "/upload/chunk")) co_return;
    writeLogLine(requestLogLine(status, r.method, r.target, clientIP(r),
                                std::chrono::steady_clock::now() - start));
  };
}

}  // namespace mossdrop::http
