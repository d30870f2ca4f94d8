// The broadcast signal with waiters on strands of a multi-threaded runtime,
// as the live sockets use it.
#include "dashboard/change_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/testing.h"

namespace mossdrop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Spawns a waiter on a strand of its own; the future is ready when the wait
// completed.
std::future<void> waiter(http::Runtime& rt, ChangeSignal& signal) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&signal]() -> asio::awaitable<void> { co_await signal.asyncWait(kAwait); },
      [done](std::exception_ptr) { done->set_value(); });
  return ready;
}

TEST(ChangeSignalTest, FireReleasesEveryWaiterAndLaterWaitersPassAtOnce) {
  http::testing::TestRuntime rt(http::Runtime::Sizes{4, 2});
  ChangeSignal signal(rt.executor());
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 50; ++i) waiting.push_back(waiter(rt, signal));
  // Nobody passes an unfired signal.
  EXPECT_EQ(waiting.front().wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(signal.fired());

  signal.fire();
  EXPECT_TRUE(signal.fired());
  for (auto& w : waiting) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  auto late = waiter(rt, signal);
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
  signal.fire();  // a second fire changes nothing
  EXPECT_EQ(waiter(rt, signal).wait_for(10s), std::future_status::ready);
}

TEST(ChangeSignalTest, WaitThatLosesARaceIsCancelledAndTheSignalStillWorks) {
  http::testing::TestRuntime rt(http::Runtime::Sizes{2, 2});
  ChangeSignal signal(rt.executor());
  std::promise<size_t> winner;
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (signal.asyncWait(kAwait) || timer.async_wait(kAwait));
        winner.set_value(first.index());
      },
      asio::detached);
  auto won = winner.get_future();
  ASSERT_EQ(won.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(won.get(), 1u);  // the timer

  auto after = waiter(rt, signal);
  signal.fire();
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace mossdrop
