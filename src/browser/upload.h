// The two write routes of the file browser: a file sent as a plain form post,
// and folder creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/multipart.h"
#include "http/http.h"

namespace mossdrop {

// The end of a multipart form, reached before the part that was looked for.
inline const Error errEndOfForm("EOF");

// A multipart form read from a request body as it arrives, through one
// fixed buffer.
class MultipartStream {
 public:
  MultipartStream(http::BodyReader& body, std::string boundary) : body_(body), parser_(std::move(boundary)) {}

  // Skips the rest of the current part and returns the next part's header.
  // At the end of the form the error is errEndOfForm; a body that ends early gives
  // "unexpected EOF"; a broken connection gives its own error.
  boost::asio::awaitable<Result<PartHeaders>> nextPart();

  // The next bytes of the current part, valid until the next call; empty
  // once the part is complete.
  boost::asio::awaitable<Result<std::string_view>> read();

 private:
  boost::asio::awaitable<Result<MultipartParser::Event>> pull();

  http::BodyReader& body_;
  MultipartParser parser_;
  bool inPart_ = false;
};

// Counts the bytes of an upload as they are read and logs its progress at
// most once every 2 seconds.
struct ProgressReader {
  MultipartStream& reader;
  std::string name;  // the item path shown in log lines
  int64_t total = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point lastLog;

  // One read of reader, passed through unchanged.
  boost::asio::awaitable<Result<std::string_view>> read();
};

// "POST /upload?path=FOLDER": the first file part named "file" of a
// multipart form is written to a hidden partial file in FOLDER and renamed
// over FOLDER/name under fileCommit. 204 on success.
http::Handler uploadHandler(http::Runtime& rt, std::string root);

// "POST /mkdir": creates the folder "name" inside "path" (fields from the
// query or a URL-encoded body, the body winning) and answers 303 to the
// listing of "path".
http::Handler mkdirHandler(std::string root);

}  // namespace mossdrop
