#include "http/router.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"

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

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A decoded path written back as a URL path: letters, digits, "/" and the
// characters a path segment may hold stay; every other byte ("%", "?", "#",
// "\", controls, spaces and non-ASCII bytes among them) is percent-encoded,
// so the text can neither end a header line nor turn into another host.
std::string escapePath(std::string_view path) {
  constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

// The raw query as received, with bytes that may not stand in a URL
// percent-encoded; its own escapes stay as they are.
std::string escapeRawQuery(std::string_view query) {
  constexpr std::string_view encode = "\"<>\\^`{|}#";
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || encode.find(ch) != std::string_view::npos) {
      appendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The handler of method in one path's table; a GET handler also answers HEAD.
const Handler* findMethod(const std::map<std::string, Handler>& methods, const std::string& method) {
  auto it = methods.find(method);
  if (it == methods.end() && method == "HEAD") it = methods.find(std::string("GET"));
  return it == methods.end() ? nullptr : &it->second;
}

}  // namespace

asio::awaitable<void> Router::serve(Request& r, ResponseWriter& w) const {
  if (r.method != "CONNECT") {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) {
      std::string location = escapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + escapeRawQuery(r.rawQuery);
      w.header().set("Location", location);
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(301);
      if (r.method == "GET" || r.method == "HEAD") {
        co_await w.write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location)));
      }
      co_return;
    }
  }
  // The exact path's own patterns first; "/" takes every method that the
  // exact path has no pattern for.
  auto exact = routes_.find(r.path);
  auto fallback = routes_.find(std::string_view("/"));
  const std::map<std::string, Handler>* tables[2] = {
      exact != routes_.end() ? &exact->second : nullptr,
      fallback != routes_.end() ? &fallback->second : nullptr,
  };
  for (const auto* methods : tables) {
    if (methods == nullptr) continue;
    if (const Handler* h = findMethod(*methods, r.method)) {
      co_await (*h)(r, w);
      co_return;
    }
  }
  if (tables[0] == nullptr && tables[1] == nullptr) {
    co_await plainError(w, 404, "404 page not found");
    co_return;
  }
  std::set<std::string> allowed;
  for (const auto* methods : tables) {
    if (methods == nullptr) continue;
    for (const auto& entry : *methods) {
      allowed.insert(entry.first);
      if (entry.first == "GET") allowed.insert("HEAD");
    }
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
