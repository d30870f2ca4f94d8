/*
 * Wraps a sync handler so that it runs only for requests that carry the sync key as a bearer
 * token.
 */
#include "syncproto/key.h"

#include "core/random.h"

namespace mossdrop {

http::Handler requireSyncKey(std::string_view key, http::Handler next) {
  // The expected header text is built once, when the wrapper is made.
  return [expected = "Bearer " + std::string(key), next = std::move(next)](
             http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.header().set("Cache-Control", "no-store");
    if (!constantTimeEqual(r.headers.get("Authorization"), expected)) {
      co_await http::plainError(w, 401, "invalid sync key");
      co_return;
    }
    co_await next(r, w);
  };
}

}  // namespace mossdrop
