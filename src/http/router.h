// Method-and-path routing. A pattern is "METHOD /path": a path without a
// trailing "/" matches exactly; "/" matches every path that no other pattern
// matches for the request's method (so "GET /" answers GET /upload when only
// "POST /upload" exists). A GET pattern also answers HEAD. A path that
// matches only with other methods is answered 405 with an "Allow" header
// naming all of them (HEAD wherever GET). Paths with "." or ".." segments or
// repeated slashes are redirected (301) to their cleaned form, sent
// percent-encoded.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/http.h"

namespace mossdrop::http {

class Router {
 public:
  // pattern is "METHOD /path". Registering one pattern twice replaces it.
  void handle(std::string_view pattern, Handler handler);
  asio::awaitable<void> serve(Request& r, ResponseWriter& w) const;
  // The router as a handler; the router must outlive it.
  Handler handler() const;

 private:
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;
};

// The cleaned form of a request path: repeated slashes collapse, "." and ".."
// resolve, a trailing slash stays.
std::string cleanRequestPath(std::string_view path);

}  // namespace mossdrop::http
