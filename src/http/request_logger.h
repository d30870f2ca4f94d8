// The request log: one line per request after it was served.
#pragma once

#include <string>

#include "http/http.h"

namespace mossdrop::http {

// Records the first status written to the wrapped writer (200 when only a
// body was written) and forwards everything else. An upgraded connection's
// status is the one its protocol reported through writeHeader (101 when it
// reported none).
class StatusWriter final : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  asio::awaitable<Status> write(std::string_view data) override;
  asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) override;
  Result<Upgraded> upgrade() override;
  ResponseWriter& unwrap() { return inner_; }
  // The first status; 0 while nothing was written.
  int status() const { return status_ != 0 ? status_ : upgraded_ ? 101 : 0; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  bool upgraded_ = false;
};

// Serves each request through next, then writes the request log line
// (skipped for successful "/sync/" and "/upload/chunk" requests). An
// upgraded connection is logged when its handler returns, so the line shows
// the connection's whole lifetime.
Handler requestLogger(Handler next);

// The client address shown in log lines: CF-Connecting-IP, else the first
// X-Forwarded-For element, else the connection's remote address.
std::string clientIP(const Request& r);

// The log line itself, for a finished request; control characters in
// method, uri and client are escaped.
std::string requestLogLine(int status, std::string_view method, std::string_view uri,
                           std::string_view client, std::chrono::nanoseconds elapsed);

}  // namespace mossdrop::http
