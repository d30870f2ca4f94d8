/*
 * Implements the error chain. Each Error shares an immutable Node holding its text, an optional
 * code and pointers to its cause nodes, so copies and wrappers share nodes instead of copying
 * them. Lookups by identity, code and condition walk that tree depth first, taking causes in
 * order.
 */
#include "core/error.h"


namespace mossdrop {

// Builds a leaf node with no causes.
Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<Node>(Node{std::move(message), code, {}})) {}

// The search is depth first, so in a joined error the first listed error that has a code supplies
// it.
std::error_code Error::code() const {
  const std::error_code* code = firstCode(node_.get());
  return code != nullptr ? *code : std::error_code();
}

// The wrapper has no code of its own, so code() falls through to the cause's code.
Error Error::wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<Node>(Node{std::move(message), {}, {cause.node_}}));
}

Error Error::context(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return wrap(cause, std::move(message));
}

Error Error::join(const std::vector<Error>& errors) {
  // A single error is returned as is, keeping its identity. An empty list gives an error with
  // empty text and no causes.
  if (errors.size() == 1) return errors.front();
  Node node;
  for (const Error& e : errors) {
    // A line feed goes in only after non-empty text: joining "" and "b" gives "b".
    if (!node.message.empty()) node.message += '\n';
    node.message += e.message();
    node.causes.push_back(e.node_);
  }
  return Error(std::make_shared<Node>(std::move(node)));
}

bool Error::contains(const Node* node, const Node* target) {
  // Errors are compared by node address, so two separately built errors with equal text are not
  // the same.
  if (node == target) return true;
  for (const auto& cause : node->causes) {
    if (contains(cause.get(), target)) return true;
  }
  return false;
}

const std::error_code* Error::firstCode(const Node* node) {
  if (node->code) return &node->code;
  for (const auto& cause : node->causes) {
    if (const std::error_code* code = firstCode(cause.get())) return code;
  }
  return nullptr;
}

bool Error::hasCondition(const Node* node, const std::error_condition& condition) {
  // A zero code is skipped, so a node without a code never matches a condition.
  if (node->code && node->code == condition) return true;
  for (const auto& cause : node->causes) {
    if (hasCondition(cause.get(), condition)) return true;
  }
  return false;
}

bool is(const Error& err, const Error& target) {
  return Error::contains(err.node_.get(), target.node_.get());
}

bool is(const Error& err, std::error_condition condition) {
  return Error::hasCondition(err.node_.get(), condition);
}

Error systemError(std::error_code code, std::string_view op, std::string_view path) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += code.message();
  return Error(std::move(message), code);
}

bool isNotExist(const Error& err) {
  return is(err, std::errc::no_such_file_or_directory) || is(err, std::errc::not_a_directory);
}

bool isExist(const Error& err) { return is(err, std::errc::file_exists); }

// Success only when both succeed. If just one failed, its error is returned unchanged and keeps
// its identity for is().
Status joinStatus(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return fail(Error::join({a.error(), b.error()}));
  return a ? b : a;
}

}  // namespace mossdrop
