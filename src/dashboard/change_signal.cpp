/*
 * Implements the one-shot broadcast: fire() sets the flag once under the lock and moves the
 * never-expiring timer's expiry to the past, releasing every waiter.
 */
#include "dashboard/change_signal.h"

namespace mossdrop {

ChangeSignal::ChangeSignal(boost::asio::any_io_executor ex)
    : timer_(std::move(ex), boost::asio::steady_timer::time_point::max()) {}

void ChangeSignal::fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  timer_.expires_at(boost::asio::steady_timer::time_point::min());
}

bool ChangeSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace mossdrop
