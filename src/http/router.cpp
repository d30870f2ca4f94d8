#include "http/router.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace mossdrop::http {

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash (also one that followed a "." or "..") stays.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (path.ends_with('/') || last == "." || last == "..") out += '/';
  return out;
}

void Router::handle(std::string_view pattern, Handler handler) {
  size_t space = pattern.find(' ');
  std::string method(pattern.substr(0, space));
  std::string path(pattern.substr(space + 1));
  routes_[path][method] = std::move(handler);
}

asio::awaitable<void> Router::serve(Request& r, ResponseWriter& w) const {
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) {
      std::string location = clean;
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.header().set("Location", location);
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(301);
      if (r.method == "GET" || r.method == "HEAD") {
        co_await w.write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
      }
      co_return;
    }
  }
  auto found = routes_.find(r.path);
  if (found == routes_.end()) found = routes_.find(std::string_view("/"));
  if (found == routes_.end()) {
    co_await plainError(w, 404, "404 page not found");
    co_return;
  }
  const auto& methods = found->second;
  auto exact = methods.find(r.method);
  if (exact == methods.end() && r.method == "HEAD") exact = methods.find(std::string("GET"));
  if (exact != methods.end()) {
    co_await exact->second(r, w);
    co_return;
  }
  std::set<std::string> allowed;
  for (const auto& entry : methods) {
    allowed.insert(entry.first);
    if (entry.first == "GET") allowed.insert("HEAD");
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().set("Allow", allow);
  co_await plainError(w, 405, "Method Not Allowed");
}

Handler Router::handler() const {
  return [this](Request& r, ResponseWriter& w) -> asio::awaitable<void> { co_await serve(r, w); };
}

}  // namespace mossdrop::http
