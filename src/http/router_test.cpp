/*
 * Table-driven tests for the router and the HTTP helpers around it: each case builds a request,
 * runs it through a handler and compares status, body and chosen headers. The router cases cover
 * exact paths, the "/" fallback per method, HEAD answered by GET, 405 with an Allow list, and 301
 * redirects to cleaned, re-encoded paths. Further tests pin query decoding, the status a wrapping
 * writer records, the request log line's escaping and columns, the client address taken from
 * forwarding headers, the loopback Host guard and host/port splitting.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/request_logger.h"
#include "http/server.h"
#include "http/testing.h"

namespace mossdrop::http {
namespace {

// The lambda captures text by value, so each handler keeps its own copy after answer returns.
Handler answer(std::string text) {
  return [text](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.write(text); };
}

TEST(RouterTest, Dispatch) {
  Router router;
  router.handle("GET /", answer("list"));
  router.handle("GET /download", answer("download"));
  router.handle("POST /upload", answer("upload"));
  router.handle("PUT /upload/chunk", answer("chunk"));
  Handler h = router.handler();

  // An empty allow or location expects that header to be absent or empty, since get is compared
  // with "" in every case.
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow, location;
  } cases[] = {
      {"GET", "/", 200, "list", "", ""},
      {"GET", "/favicon.ico", 200, "list", "", ""},
      {"HEAD", "/download?path=x", 200, "download", "", ""},
      {"GET", "/download", 200, "download", "", ""},
      {"POST", "/upload", 200, "upload", "", ""},
      {"DELETE", "/download", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"POST", "/anything", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/upload/chunk", 200, "list", "", ""},
      {"GET", "/a/../download?path=x", 301, "", "", "/download?path=x"},
      {"GET", "//download", 301, "", "", "/download"},
      {"GET", "/./x/", 301, "", "", "/x/"},
  };
  // Trace: GET /upload/chunk finds only PUT at that path, so it falls through to "GET /" and
  // answers "list"; DELETE /download finds GET there and gets 405 with "GET, HEAD".
  for (auto& c : cases) {
    Request r = testing::makeRequest(c.method, c.target);
    auto w = testing::run(h, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    // A redirect's body is an HTML link checked in RedirectSendsTheCleanedPathEncoded, so only its
    // status and headers are compared here.
    if (c.status != 301) {
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(w.headers.get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.method << " " << c.target;
  }
}

// A request as the server hands it over: the path percent-decoded.
Request decodedRequest(std::string method, std::string target) {
  Request r = testing::makeRequest(std::move(method), std::move(target));
  // The redirect cases need the raw bytes (CR, LF, backslash, quotes) in r.path, so that what gets
  // tested is the router's own encoding of Location.
  r.path = percentDecode(r.path, false).value();
  return r;
}

TEST(RouterTest, RootPatternTakesEveryMethodThePathLacks) {
  Router router;
  router.handle("GET /", answer("list"));
  router.handle("POST /upload", answer("upload"));
  router.handle("POST /mkdir", answer("mkdir"));
  router.handle("HEAD /upload/chunk", answer("chunk head"));
  router.handle("PUT /upload/chunk", answer("chunk put"));
  router.handle("POST /upload/chunk", answer("chunk post"));
  Handler h = router.handler();

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/upload", 200, "list", ""},
      {"HEAD", "/upload", 200, "list", ""},
      {"GET", "/mkdir?path=x", 200, "list", ""},
      {"GET", "/upload/chunk", 200, "list", ""},
      {"HEAD", "/upload/chunk", 200, "chunk head", ""},
      {"POST", "/upload", 200, "upload", ""},
      {"DELETE", "/upload", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PUT", "/mkdir", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"DELETE", "/upload/chunk", 405, "Method Not Allowed\n", "GET, HEAD, POST, PUT"},
      {"PUT", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  // HEAD /upload/chunk answers "chunk head" because an explicit HEAD pattern wins over GET via
  // "/"; DELETE there finds HEAD, PUT and POST plus GET from "/", giving "GET, HEAD, POST, PUT"
  // with HEAD named once.
  for (auto& c : cases) {
    Request r = testing::makeRequest(c.method, c.target);
    auto w = testing::run(h, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }

  // Without a "/" pattern only the path's own methods are allowed.
  Router bare;
  bare.handle("POST /upload", answer("upload"));
  Request get = testing::makeRequest("GET", "/upload");
  auto w = testing::run(bare.handler(), get);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.get("Allow"), "POST");
  // A path with no pattern of its own and no "/" fallback gets 404 rather than 405.
  Request missing = testing::makeRequest("GET", "/nothing");
  EXPECT_EQ(testing::run(bare.handler(), missing).status, 404);
}

TEST(RouterTest, RedirectSendsTheCleanedPathEncoded) {
  Router router;
  router.handle("GET /", answer("list"));
  Handler h = router.handler();
  struct Case {
    std::string target, location;
  } cases[] = {
      // A decoded CR LF must not end the header line.
      {"/a/../%0d%0aSet-Cookie:%20x=1", "/%0D%0ASet-Cookie:%20x=1"},
      // A backslash would make browsers leave for another host.
      {"/%5cevil.com/./", "/%5Cevil.com/"},
      {"//%5c%5cevil.com/..//x", "/x"},
      {"/./a%3Cb%3E%22%25%3F%23", "/a%3Cb%3E%22%25%3F%23"},
      {"/./caf%C3%A9/(x)!~", "/caf%C3%A9/(x)!~"},
      {"/./x?a=%22q%22&b=\"<i>", "/x?a=%22q%22&b=%22%3Ci%3E"},
  };
  // Each case also expects no Set-Cookie header, so a CR LF that reached the header unencoded
  // would show up as a real field.
  for (const auto& c : cases) {
    Request r = decodedRequest("GET", c.target);
    auto w = testing::run(h, r);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(w.headers.get("Set-Cookie"), "") << c.target;
  }

  // The body's link is the encoded location, HTML-escaped.
  Request r = decodedRequest("GET", "/a/./%3Cscript%3Ealert(1)%3C/script%3E?x=1&y='");
  // The link keeps the query as sent, with & written as &amp; and the quote as &#39;.
  auto w = testing::run(h, r);
  EXPECT_EQ(w.body,
            "<a href=\"/a/%3Cscript%3Ealert(1)%3C/script%3E?x=1&amp;y=&#39;\">Moved Permanently</a>.\n\n");
}

TEST(RouterTest, CleanRequestPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},       {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/..", "/"},
               {"/a/b/..", "/a/"}, {"/../x", "/x"},    {"/a/.", "/a/"}};
  // Worked: "/a/b/.." drops b and keeps the trailing slash ("/a/"), and ".." above the root is
  // ignored, so "/../x" becomes "/x".
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
}

TEST(RequestTest, QueryParsing) {
  Request r = testing::makeRequest("GET", "/?path=a%2Fb+c&x=1&path=second&bad=%zz&after=ok");
  // path appears twice; the first value wins, with %2F decoded to / and + to a space.
  EXPECT_EQ(r.query("path"), "a/b c");
  EXPECT_EQ(r.query("after"), "ok");
  EXPECT_EQ(r.query("missing"), "");
  // queryValue reports the undecodable value as absent while later pairs stay readable, but
  // parseQuery fails for the whole string when any pair is bad.
  EXPECT_FALSE(r.queryValue("bad"));
  EXPECT_FALSE(parseQuery("a=1&b=%zz"));
  auto pairs = parseQuery("name=new+folder&path=docs");
  ASSERT_TRUE(pairs);
  EXPECT_EQ((*pairs)[0], std::make_pair(std::string("name"), std::string("new folder")));
}

TEST(RequestLoggerTest, StatusRecording) {
  struct Case {
    std::function<asio::awaitable<void>(ResponseWriter&)> act;
    int want;
  } cases[] = {
      {[](ResponseWriter& w) -> asio::awaitable<void> { co_await w.write("body"); }, 200},
      {[](ResponseWriter& w) -> asio::awaitable<void> {
         w.writeHeader(409);
         w.writeHeader(500);
         co_return;
       },
       409},
      {[](ResponseWriter&) -> asio::awaitable<void> { co_return; }, 0},
  };
  // The recorded status is the first one set: a write without writeHeader counts as 200, two
  // writeHeader calls keep 409, and a handler that writes nothing leaves 0.
  for (auto& c : cases) {
    testing::RecordingWriter inner;
    StatusWriter sw(inner);
    asio::io_context io;
    // Each case gets its own io_context, so io.run() returns once the coroutine has finished.
    asio::co_spawn(io, c.act(sw), asio::detached);
    io.run();
    EXPECT_EQ(sw.status(), c.want);
    if (c.want == 409) {
      EXPECT_EQ(inner.status, 409);  // the second status is not forwarded
    }
  }
}

TEST(RequestLoggerTest, LineAndClientIP) {
  using namespace std::chrono_literals;
  // 1500us is shown rounded as 2ms, and method, path and client are padded to fixed widths; 2xx,
  // 4xx and 5xx statuses each start with a different escape sequence.
  EXPECT_EQ(requestLogLine(404, "GET", "/x", "127.0.0.1:5", 1500us),
            "\033[33mHTTP 404\033[0m GET  /x                           from 127.0.0.1:5     in 2ms");
  EXPECT_EQ(requestLogLine(200, "POST", "/upload", "ip", 0ns).substr(0, 13), "\033[32mHTTP 200");
  EXPECT_EQ(requestLogLine(503, "GET", "/", "ip", 0ns).substr(0, 5), "\033[31m");
  // Outside values cannot break or recolour the line.
  EXPECT_EQ(requestLogLine(200, "GE\nT", "/x\033[31m\r\n", "1.2.3.4\n2024/01/01", 0ns),
            "\033[32mHTTP 200\033[0m GE\\nT /x\\x1b[31m\\r\\n               from 1.2.3.4\\n2024/01/01 in 0s");
  // Columns count characters, not bytes or display cells.
  EXPECT_EQ(requestLogLine(200, "GET", "/\u00e9\u65e5\u672c", "ip", 0ns),
            "\033[32mHTTP 200\033[0m GET  /\u00e9\u65e5\u672c                         from ip              in 0s");

  Request r = testing::makeRequest("GET", "/");
  EXPECT_EQ(clientIP(r), "127.0.0.1:40000");
  // clientIP takes the first X-Forwarded-For entry trimmed of spaces, prefers CF-Connecting-IP
  // over it, and otherwise expects the connection's own address.
  r.headers.add("X-Forwarded-For", "  10.0.0.9 , 10.0.0.1");
  EXPECT_EQ(clientIP(r), "10.0.0.9");
  r.headers.add("CF-Connecting-IP", "203.0.113.7");
  EXPECT_EQ(clientIP(r), "203.0.113.7");
}

TEST(HostGuardTest, LoopbackNamesOnly) {
  Handler guarded = loopbackHostGuard(answer("ok"));
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"localhost:8080", 200}, {"LOCALHOST", 200},      {"app.localhost:1", 200}, {"127.0.0.1:8080", 200},
      {"127.9.9.9", 200},      {"[::1]:8080", 200},     {"evil.example:8080", 403}, {"10.0.0.1", 403},
      {"localhost.evil.com", 403}, {"128.0.0.1", 403},
  };
  for (const auto& c : cases) {
    Request r = testing::makeRequest("GET", "/");
    r.headers.add("Host", c.host);
    auto w = testing::run(guarded, r);
    EXPECT_EQ(w.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "invalid host\n");
    }
  }
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(isLoopbackHost(""));
  EXPECT_FALSE(isLoopbackHost("192.168.1.5"));
}

TEST(HostPortTest, Split) {
  // A missing host is accepted (":8080") while a missing port or an extra colon is an error, and a
  // bracketed IPv6 host comes back without its brackets.
  EXPECT_EQ(splitHostPort("127.0.0.1:8080")->host, "127.0.0.1");
  EXPECT_EQ(splitHostPort(":8080")->port, "8080");
  EXPECT_EQ(splitHostPort("[::1]:9")->host, "::1");
  EXPECT_EQ(splitHostPort("localhost").error().message(), "address localhost: missing port in address");
  EXPECT_EQ(splitHostPort("a:b:c").error().message(), "address a:b:c: too many colons in address");
}

}  // namespace
}  // namespace mossdrop::http
