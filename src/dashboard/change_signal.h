// A broadcast signal between tasks: any number of tasks wait on it, and
// fire() releases all of them at once. Once fired it stays fired, so a task
// that begins waiting afterwards goes on at once; a new round needs a new
// signal.
//
// Thread safety: every member may be used from any thread. A waiter's
// completion runs on the waiter's own executor (its strand), never inline
// in fire().
#pragma once

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mossdrop {

class ChangeSignal {
 public:
  // ex: the executor of the signal's internal timer.
  explicit ChangeSignal(boost::asio::any_io_executor ex);
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // Releases every waiter, present and future. Firing again does nothing.
  void fire();
  bool fired() const;

  // Completes once the signal is fired, with no error. Supports
  // per-operation cancellation (for example as the losing side of an
  // awaitable "||"), which completes it with operation_aborted.
  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  mutable std::mutex mu_;
  // GUARDED_BY(mu_). Asio timers are not safe for use from several threads
  // at once, and waiters come from every I/O thread. Unfired, the timer
  // never expires; firing moves its expiry to the past, which completes the
  // pending waits (as aborted, which the waiters take as fired) and every
  // later wait at once.
  boost::asio::steady_timer timer_;
  bool fired_ = false;  // GUARDED_BY(mu_)
};

}  // namespace mossdrop
