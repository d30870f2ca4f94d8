#include "http/runtime.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/log.h"

namespace mossdrop::http {

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime() : Runtime(Sizes{}) {}

Runtime::Runtime(Sizes sizes)
    : ioThreads_(sizes.ioThreads != 0 ? sizes.ioThreads : std::clamp(cores(), 2u, 4u)),
      blockingThreads_(sizes.blockingThreads != 0 ? sizes.blockingThreads : std::clamp(2 * cores(), 4u, 32u)),
      io_(static_cast<int>(ioThreads_)),
      work_(std::in_place, io_.get_executor()),
      blocking_(blockingThreads_),
      commits_(1) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Jobs still running finish first; their completions are dropped with the
  // I/O context.
  blocking_.stop();
  commits_.stop();
  blocking_.join();
  commits_.join();
}

void Runtime::start() {
  if (started_ || stopped_) return;
  started_ = true;
  for (unsigned i = 0; i < ioThreads_; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          writeLogLine("runtime: I/O thread caught " + describeException(std::current_exception()));
        }
      }
    });
  }
}

std::string describeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace mossdrop::http
