/*
 * Decides whether a request comes from another origin by comparing the host part of its Origin
 * header with its Host header, and lets the write routes refuse such a request with a logged 403.
 */
#include "http/origin.h"

#include "core/log.h"
#include "core/unicode.h"
#include "http/request_logger.h"

namespace mossdrop::http {

bool crossOriginRequest(const Request& r) {
  if (!r.headers.has("Origin")) return false;
  std::string_view origin = r.headers.get("Origin");
  size_t scheme = origin.find("://");
  // Without "://" there is no host to compare.
  if (scheme == std::string_view::npos) return true;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = r.headers.get("Host");
  return authority.empty() || !asciiEqualFold(authority, host);
}

asio::awaitable<bool> refuseCrossOrigin(Request& r, ResponseWriter& w, std::string_view tag) {
  if (!crossOriginRequest(r)) co_return false;
  logWarn(tag, "refused cross-origin request from {} (origin {})", clientIP(r), quote(r.headers.get("Origin")));
  co_await plainError(w, 403, kCrossOriginRefused);
  co_return true;
}

}  // namespace mossdrop::http
