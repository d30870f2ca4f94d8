// The cross-origin guard of the write routes. Any page a user visits can make
// the browser post a form to this server; the browser then names that page's
// origin in "Origin", which differs from the "Host" the request was sent to.
#pragma once

#include <string_view>

#include "http/http.h"

namespace mossdrop::http {

// The answer's text for a refused request (status 403).
inline constexpr std::string_view kCrossOriginRefused = "cross-origin request refused";

// True when the request carries an "Origin" header whose host (with its port)
// differs from the request's "Host", compared without regard to case. An
// origin without a host ("null" from sandboxed documents) differs from every
// host. Requests without "Origin" (command-line clients) are not
// cross-origin.
bool crossOriginRequest(const Request& r);

// For a cross-origin request: logs a WARN line under tag, answers 403 and
// returns true. Otherwise returns false and writes nothing.
asio::awaitable<bool> refuseCrossOrigin(Request& r, ResponseWriter& w, std::string_view tag);

}  // namespace mossdrop::http
