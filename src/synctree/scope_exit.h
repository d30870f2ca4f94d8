// A guard that runs a function when the scope ends, unless released.
#pragma once

#include <utility>

namespace mossdrop {

template <class F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() {
    if (armed_) fn_();
  }
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace mossdrop
