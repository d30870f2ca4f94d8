// Errors as values: a message, an optional system error code, and causes
// (one wrapped cause or several joined ones). Identity tests look through
// wrapping and joining, so a sentinel such as errSyncChanged is recognised
// however much context was added on the way up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace mossdrop {

class Error {
 public:
  // A new error with its whole message. code is an errno value or 0.
  explicit Error(std::string message, int code = 0);

  // The error's full text (for a wrapped error it already contains the
  // cause's text; joined errors are separated by line feeds).
  const std::string& message() const { return node_->message; }
  // The errno value of the first system error in the chain, or 0.
  int code() const;

  // A new error whose message is `message` and whose cause is `cause`.
  static Error wrap(const Error& cause, std::string message);
  // A new error "context: cause" wrapping cause.
  static Error context(const Error& cause, std::string_view context);
  // Several errors as one; messages joined by line feeds.
  static Error join(const std::vector<Error>& errors);

  // True when err is target or wraps or joins it (identity, not text).
  friend bool is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string message;
    int code = 0;
    std::vector<std::shared_ptr<const Node>> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static bool contains(const Node* node, const Node* target);
  static int firstCode(const Node* node);

  std::shared_ptr<const Node> node_;
};

// A system error in the familiar form "op path: strerror".
Error systemError(int code, std::string_view op, std::string_view path);

// True when the error (anywhere in its chain) says that the file, or a folder
// on its path, does not exist.
bool isNotExist(const Error& err);
// True when the error says that the file exists already.
bool isExist(const Error& err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Combines two optional failures of a status pair (for example a write error
// and a close error): none, the one that failed, or both joined.
Status joinStatus(const Status& a, const Status& b);

}  // namespace mossdrop
