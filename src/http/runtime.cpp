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
      blocking_(blockingThreads_),
      commits_(1) {
  for (unsigned i = 0; i < ioThreads_; ++i) {
    // One thread per context: Asio keeps work posted from that thread on
    // its own queue.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
}

boost::asio::io_context& Runtime::connectionContext() {
  return *contexts_[nextContext_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.clear();
  for (auto& io : contexts_) io->stop();
  for (auto& t : threads_) t.join();
  // Jobs still running finish first; their completions are dropped below.
  blocking_.stop();
  commits_.stop();
  blocking_.join();
  commits_.join();
  // A handler still queued on one context may own objects of another (a
  // connection's coroutine holds the server's listeners), so every
  // context's handlers go before any context does.
  for (auto& io : contexts_) io->destroyHandlers();
}

void Runtime::start() {
  if (started_ || stopped_) return;
  started_ = true;
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] {
      for (;;) {
        try {
          io.run();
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
