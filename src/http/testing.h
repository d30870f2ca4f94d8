// Test helpers: a runtime of the test's own, and handlers run without a
// socket with their answers recorded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include "http/http.h"
#include "http/runtime.h"
#include "platform/fs.h"

namespace mossdrop::http::testing {

// A body served from a string, in pieces of at most `piece` bytes.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, piece_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (n == 0 && failAtEnd_) co_return fail("read body: unexpected EOF");
    co_return n;
  }
  // Makes the read after the last byte fail, like a dropped connection.
  void failAtEnd() { failAtEnd_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  bool failAtEnd_ = false;
};

class RecordingWriter final : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<Status> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return Status{};
  }
  asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) override {
    if (status == 0) status = 200;
    std::string buf(static_cast<size_t>(length), '\0');
    auto n = file.readAt(buf, offset);
    if (!n) co_return fail(n.error());
    buf.resize(*n);
    body += buf;
    co_return Status{};
  }
  Result<Upgraded> upgrade() override { return fail("upgrade: no connection in tests"); }

  Headers headers;
  int status = 0;
  std::string body;
};

// Builds a request from a method and a target such as "/download?path=a".
inline Request makeRequest(std::string method, std::string target, BodyReader* body = nullptr) {
  static StringBody empty("");
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.remoteAddr = "127.0.0.1:40000";
  r.body = body != nullptr ? body : &empty;
  return r;
}

// Runs the handler to its end and returns what it answered. An exception
// that leaves the handler is thrown on to the test, where the server would
// log it and answer 500 (or close the connection).
inline RecordingWriter run(const Handler& handler, Request& r) {
  asio::io_context io;
  RecordingWriter w;
  std::exception_ptr thrown;
  asio::co_spawn(io, handler(r, w), [&thrown](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (w.status == 0) w.status = 200;
  return w;
}

// A runtime for one test: one I/O thread (started), two blocking threads,
// the commit thread. Destroyed with the test, which joins them all.
class TestRuntime : public Runtime {
 public:
  TestRuntime() : TestRuntime(Sizes{1, 2}) {}
  explicit TestRuntime(Sizes sizes) : Runtime(sizes) { start(); }
};

// Starts the handler on the runtime's I/O thread and returns at once; the
// future holds the answer once the handler returned (or its exception).
// The request's body, if any, is owned until then.
inline std::future<RecordingWriter> spawn(Runtime& rt, Handler handler, Request r,
                                          std::unique_ptr<BodyReader> body = nullptr) {
  struct Call {
    Handler handler;
    Request request;
    std::unique_ptr<BodyReader> body;
    RecordingWriter writer;
    std::promise<RecordingWriter> done;
  };
  auto call = std::make_shared<Call>(Call{std::move(handler), std::move(r), std::move(body), {}, {}});
  if (call->body) call->request.body = call->body.get();
  auto answer = call->done.get_future();
  asio::co_spawn(
      rt.executor(),
      [call]() -> asio::awaitable<void> { co_await call->handler(call->request, call->writer); },
      [call](std::exception_ptr e) {
        if (e) {
          call->done.set_exception(e);
          return;
        }
        if (call->writer.status == 0) call->writer.status = 200;
        call->done.set_value(std::move(call->writer));
      });
  return answer;
}

}  // namespace mossdrop::http::testing
