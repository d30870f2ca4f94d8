#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace mossdrop {

Error::Error(std::string message, int code)
    : node_(std::make_shared<Node>(Node{std::move(message), code, {}})) {}

int Error::code() const { return firstCode(node_.get()); }

Error Error::wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<Node>(Node{std::move(message), 0, {cause.node_}}));
}

Error Error::context(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return wrap(cause, std::move(message));
}

Error Error::join(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  Node node;
  for (const Error& e : errors) {
    if (!node.message.empty()) node.message += '\n';
    node.message += e.message();
    node.causes.push_back(e.node_);
  }
  return Error(std::make_shared<Node>(std::move(node)));
}

bool Error::contains(const Node* node, const Node* target) {
  if (node == target) return true;
  for (const auto& cause : node->causes) {
    if (contains(cause.get(), target)) return true;
  }
  return false;
}

int Error::firstCode(const Node* node) {
  if (node->code != 0) return node->code;
  for (const auto& cause : node->causes) {
    if (int code = firstCode(cause.get())) return code;
  }
  return 0;
}

bool is(const Error& err, const Error& target) {
  return Error::contains(err.node_.get(), target.node_.get());
}

Error systemError(int code, std::string_view op, std::string_view path) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(code);
  return Error(std::move(message), code);
}

bool isNotExist(const Error& err) {
  int code = err.code();
  return code == ENOENT || code == ENOTDIR;
}

bool isExist(const Error& err) { return err.code() == EEXIST; }

Status joinStatus(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return fail(Error::join({a.error(), b.error()}));
  return a ? b : a;
}

}  // namespace mossdrop
