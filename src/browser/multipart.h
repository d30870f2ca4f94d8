// Multipart form bodies (RFC 7578) read as a stream, and the header
// parameter syntax they use.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mossdrop {

// A header value such as "form-data; name=\"file\"; filename=\"a.txt\"":
// the lower-cased type and the parameters by lower-cased name. Values may be
// tokens or quoted strings; "name*=charset'lang'%XX" (RFC 2231) is decoded
// for UTF-8 and US-ASCII and replaces "name". Repeating a parameter with
// another value is an error.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;

  std::string_view param(std::string_view name) const;
};
Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type, or the error that
// says why the request is not a multipart form.
Result<std::string> multipartBoundary(std::string_view contentType);

// The last element of a file name as a client sent it: after the last slash
// or backslash, with trailing separators and a leading drive prefix ("C:")
// removed. Clients send whole paths; only the name is kept.
std::string fileNameElement(std::string_view sent);

// One part's header fields, in order.
struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of name (any case), or "".
  std::string_view get(std::string_view name) const;
  // The form field name ("" unless the disposition is form-data) and the
  // file name as sent ("" when none).
  std::string formName() const;
  std::string fileName() const;
};

// A multipart body split into parts as it arrives, in constant memory: the
// caller copies input into space(), reports it with commit() (or the end with
// endOfInput()) and takes events from next(). Boundaries may be split across
// inputs in any way. Part bodies are handed out as views into the buffer,
// valid until the next call.
class MultipartParser {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  // Header block of one part, at most.
  static constexpr size_t kHeaderLimit = 64 * 1024;

  explicit MultipartParser(std::string boundary, size_t bufferSize = kBufferSize);

  struct Event {
    enum class Kind {
      needInput,  // fill space() and commit, or call endOfInput()
      partBegin,  // headers() holds the new part's header
      data,       // bytes of the current part's body
      partEnd,    // the current part is complete
      done,       // the closing delimiter was read; nothing follows
      failed,     // error() says why; every later call fails too
    };
    Kind k = Kind::needInput;
    std::string_view data;
  };

  std::span<char> space();
  void commit(size_t n);
  void endOfInput();
  Event next();

  const PartHeaders& headers() const { return headers_; }
  const Error& error() const { return error_; }

 private:
  enum class State { preamble, headers, body, done, failed };
  enum class After { close, open, notDelimiter, needMore };

  std::string_view window() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) { begin_ += n; }
  After classify(std::string_view rest, size_t& length) const;
  Event failWith(std::string message);
  Event endPart(After what);

  std::string dashBoundary_;  // "--" boundary, as it opens the first part
  std::string delimiter_;     // line break, "--", boundary
  std::unique_ptr<char[]> buf_;
  size_t cap_, begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool lineStart_ = true;   // the byte before the window ended a line
  bool bodyStart_ = false;  // nothing of the current part's body was handed out
  State state_ = State::preamble;
  size_t headerBytes_ = 0;
  PartHeaders headers_;
  Error error_{""};
};

}  // namespace mossdrop
