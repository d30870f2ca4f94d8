// Request-path cleaning and the router. Input: a method, a space, then the
// request target (path and query), as a server would split it. Cleaning is
// idempotent and gives a rooted path without empty, "." or ".." segments.
// The router answers every request: a registered route, 404, 405 with an
// "Allow" header, or a 301 whose Location is a clean local path (never
// "//host", never a byte that could end a header line) that the router then
// serves without another redirect.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "check.h"
#include "http/router.h"

namespace {

namespace asio = boost::asio;
using namespace mossdrop;

class Writer final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<Status> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return Status{};
  }
  asio::awaitable<Status> sendFile(platform::File&, int64_t, int64_t) override { co_return fail("no files"); }
  Result<http::Upgraded> upgrade() override { return fail("no connection"); }

  http::Headers headers;
  int status = 0;
  std::string body;
};

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    auto answer = [](int status) {
      return [status](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
        w.writeHeader(status);
        co_return;
      };
    };
    r.handle("GET /", answer(200));
    r.handle("GET /download", answer(201));
    r.handle("POST /upload", answer(202));
    r.handle("PUT /sync/file", answer(203));
    r.handle("DELETE /sync/file", answer(204));
    return r;
  }();
  return r;
}

Writer serve(http::Request& r) {
  Writer w;
  asio::io_context io;
  asio::co_spawn(io, router().serve(r, w), asio::detached);
  io.run();
  return w;
}

void checkClean(std::string_view path) {
  std::string clean = http::cleanRequestPath(path);
  std::string what = "clean(" + std::string(path) + ") = " + clean;
  FUZZ_CHECK(clean.starts_with('/'), what);
  FUZZ_CHECK(http::cleanRequestPath(clean) == clean, what);
  FUZZ_CHECK(clean.find("//") == std::string::npos, what);
  std::string_view s = clean;
  s.remove_prefix(1);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return;
  for (std::string_view rest = s; !rest.empty();) {
    std::string_view seg = fuzz::takeUntil(rest, "/");
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  std::string_view method = fuzz::takeUntil(rest, " ");
  checkClean(rest);

  http::Request r;
  r.method = std::string(method);
  r.target = std::string(rest);
  r.path = std::string(fuzz::takeUntil(rest, "?"));
  r.rawQuery = std::string(rest);
  checkClean(r.path);
  Writer w = serve(r);
  std::string what = "status " + std::to_string(w.status) + " for " + r.method + " " + r.target;
  switch (w.status) {
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 404:
      break;
    case 405:
      FUZZ_CHECK(!w.headers.get("Allow").empty(), what);
      break;
    case 301: {
      std::string location(w.headers.get("Location"));
      what += " to " + location;
      FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//"), what);
      for (unsigned char c : location) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '\\', what);
      // Following the redirect: the server decodes the path and keeps the
      // query as sent.
      std::string_view target = location;
      auto decoded = http::percentDecode(fuzz::takeUntil(target, "?"), false);
      FUZZ_CHECK(decoded.has_value(), what);
      FUZZ_CHECK(*decoded == http::cleanRequestPath(r.path), what);
      http::Request again;
      again.method = r.method;
      again.target = location;
      again.path = *decoded;
      again.rawQuery = std::string(target);
      FUZZ_CHECK(serve(again).status != 301, what);
      break;
    }
    default:
      FUZZ_CHECK(false, what);
  }
  return 0;
}
