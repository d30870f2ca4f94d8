// The runtime: the I/O context with its threads, the blocking pool and the
// commit thread, made once by start-up and passed to everything that does
// network I/O, blocking disk work or timed work. Tests make their own.
//
// Three kinds of thread:
// - I/O threads run network I/O and timers; nothing heavier than a stat or a
//   small read runs there. Each runs an I/O context of its own: work posted
//   from a handler stays on its thread instead of waking another one, which
//   is what a busy server spends most of its system calls on otherwise.
//   executor() is the first context's; the server spreads its connections
//   over all of them (connectionContext());
// - the blocking pool runs disk work that may take long (hashing, copying,
//   walking, listing): runBlocking(rt, fn);
// - the commit thread runs every piece of work that takes fileCommit:
//   runCommit(rt, fn). Installs and removals hash whole files under that
//   lock; serialising them on one thread of their own means that waiting
//   for the lock never holds a pool thread, so listings and downloads go on
//   while installs queue.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mossdrop::http {

class Runtime {
 public:
  struct Sizes {
    unsigned ioThreads = 0;        // 0: the machine's cores, at least 2 and at most 4
    unsigned blockingThreads = 0;  // 0: twice the machine's cores, at least 4 and at most 32
  };

  // The pools start at once; the I/O threads start with start().
  Runtime();
  explicit Runtime(Sizes sizes);
  // Stops the runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first I/O context, for timers and tasks of the whole process.
  boost::asio::io_context& io() { return *contexts_.front(); }
  boost::asio::any_io_executor executor() { return io().get_executor(); }
  // The I/O context for the next connection, in turn.
  boost::asio::io_context& connectionContext();
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& commits() { return commits_; }
  unsigned ioThreads() const { return ioThreads_; }
  unsigned blockingThreads() const { return blockingThreads_; }

  // Starts the I/O threads (once; later calls do nothing). They run until
  // the runtime is destroyed, also while there is nothing to do. An
  // exception that escapes a completion handler is logged and the thread
  // serves on.
  void start();
  // Stops the I/O context and both pools and joins every thread: afterwards
  // nothing runs on the runtime any more, and work still queued is dropped
  // (with the runtime). Call it before destroying what its tasks use; never
  // from one of its own threads.
  void stop();

 private:
  // An I/O context whose handlers can be destroyed before it is.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    void destroyHandlers() { shutdown(); }
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  unsigned ioThreads_;
  unsigned blockingThreads_;
  std::vector<std::unique_ptr<Context>> contexts_;  // one per I/O thread
  std::vector<WorkGuard> work_;
  std::atomic<unsigned> nextContext_ = 0;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool commits_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopped_ = false;
};

// The message of a caught exception, for a log line.
std::string describeException(const std::exception_ptr& e);

namespace detail {

// Runs fn on ex and resumes the calling coroutine on its own executor with
// fn's result (or fn's exception).
template <class Executor, class F>
auto runOn(Executor ex, F& fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        ex, [&fn]() -> boost::asio::awaitable<void> { fn(); co_return; }, boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(
        ex,
        [&fn, &out]() -> boost::asio::awaitable<void> {
          out.emplace(fn());
          co_return;
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace detail

// Runs fn on the blocking pool. fn must not wait for fileCommit (use
// runCommit) nor for anything else that another pool job may hold long.
template <class F>
auto runBlocking(Runtime& rt, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await detail::runOn(rt.blocking().get_executor(), fn);
}

// Runs fn on the commit thread, one job after another. Every piece of work
// that takes fileCommit goes through here; a job may wait for a stage lock
// (held by pool jobs only across bounded disk work), never for the network.
template <class F>
auto runCommit(Runtime& rt, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await detail::runOn(rt.commits().get_executor(), fn);
}

}  // namespace mossdrop::http
