/*
 * Treats a request as cross-origin when it has an Origin header whose authority is not, ignoring
 * case, its Host header.
 */
#include "browser/origin.h"

#include <strings.h>

namespace mossdrop {

bool crossOriginRequest(const http::Request& r) {
  if (!r.headers.has("Origin")) return false;
  std::string_view origin = r.headers.get("Origin");
  size_t scheme = origin.find("://");
  // An Origin without "://" cannot be compared, so it counts as cross-origin.
  if (scheme == std::string_view::npos) return true;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = r.headers.get("Host");
  if (authority.empty() || authority.size() != host.size()) return true;
  return ::strncasecmp(authority.data(), host.data(), host.size()) != 0;
}

}  // namespace mossdrop
