// Errors as values: a message, an optional error code (an operating-system,
// Asio or Beast code), and causes (one wrapped cause or several joined ones).
// Identity tests look through wrapping and joining, so a sentinel such as
// errSyncChanged, or a portable condition such as std::errc::file_exists, is
// recognised however much context was added on the way up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mossdrop {

class Error {
 public:
  // A new error with its whole message and, for a failed system or network
  // call, its code.
  explicit Error(std::string message, std::error_code code = {});

  // The error's full text (for a wrapped error it already contains the
  // cause's text; joined errors are separated by line feeds).
  const std::string& message() const { return node_->message; }
  // The code of the first error in the chain that has one, or no code.
  std::error_code code() const;

  // A new error whose message is `message` and whose cause is `cause`.
  static Error wrap(const Error& cause, std::string message);
  // A new error "context: cause" wrapping cause.
  static Error context(const Error& cause, std::string_view context);
  // Several errors as one; messages joined by line feeds.
  static Error join(const std::vector<Error>& errors);

  // True when err is target or wraps or joins it (identity, not text).
  friend bool is(const Error& err, const Error& target);
  // True when any error in the chain has a code equivalent to condition
  // (std::errc::no_such_file_or_directory matches ENOENT here and
  // ERROR_FILE_NOT_FOUND on Windows).
  friend bool is(const Error& err, std::error_condition condition);

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::vector<std::shared_ptr<const Node>> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static bool contains(const Node* node, const Node* target);
  static const std::error_code* firstCode(const Node* node);
  static bool hasCondition(const Node* node, const std::error_condition& condition);

  std::shared_ptr<const Node> node_;
};

// A failed system call in the familiar form "op path: reason", the reason
// being the code's own text.
Error systemError(std::error_code code, std::string_view op, std::string_view path);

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
