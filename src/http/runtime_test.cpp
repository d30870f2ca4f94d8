// The runtime's pools: results and failures come back to the caller, and
// commit work that waits never takes the blocking pool's threads.
#include "http/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "http/testing.h"

namespace mossdrop::http {
namespace {

using namespace std::chrono_literals;

// Runs body as a coroutine on the runtime's I/O thread.
template <class Body>
std::future<void> onIO(Runtime& rt, Body body) {
  return asio::co_spawn(rt.executor(), std::move(body), asio::use_future);
}

TEST(RuntimeTest, ResultsAndExceptionsReturnToTheCaller) {
  testing::TestRuntime rt;
  int value = 0;
  std::thread::id poolThread, commitThread;
  bool caught = false;
  auto done = onIO(rt, [&]() -> asio::awaitable<void> {
    value = co_await runBlocking(rt, [&] {
      poolThread = std::this_thread::get_id();
      return 42;
    });
    co_await runCommit(rt, [&] { commitThread = std::this_thread::get_id(); });
    try {
      co_await runBlocking(rt, []() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(caught);
  EXPECT_NE(poolThread, std::thread::id());
  EXPECT_NE(commitThread, std::thread::id());
  EXPECT_NE(poolThread, commitThread);
}

// Commit jobs that wait for a lock held by a long job queue on the commit
// thread; meanwhile more pool jobs than the pool has threads all finish.
TEST(RuntimeTest, PoolJobsFinishWhileCommitsWaitBehindALongOne) {
  testing::TestRuntime rt;  // two pool threads
  std::mutex installLock;   // stands for the install lock that commits take
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0, mostAtOnce = 0;
  std::promise<void> longJobHasLock;

  auto commit = [&](bool isLong) {
    return onIO(rt, [&, isLong]() -> asio::awaitable<void> {
      co_await runCommit(rt, [&] {
        int now = ++running;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::lock_guard lock(installLock);
        if (isLong) {
          longJobHasLock.set_value();
          released.wait();
        }
        --running;
      });
    });
  };
  std::vector<std::future<void>> commits;
  commits.push_back(commit(true));
  ASSERT_EQ(longJobHasLock.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 8; ++i) commits.push_back(commit(false));

  std::atomic<int> poolJobsDone = 0;
  std::vector<std::future<void>> poolJobs;
  for (unsigned i = 0; i < 4 * rt.blockingThreads(); ++i) {
    poolJobs.push_back(onIO(rt, [&]() -> asio::awaitable<void> { co_await runBlocking(rt, [&] { ++poolJobsDone; }); }));
  }
  for (auto& job : poolJobs) ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(poolJobsDone, static_cast<int>(4 * rt.blockingThreads()));
  for (auto& c : commits) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);

  release.set_value();
  for (auto& c : commits) ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mostAtOnce, 1);
}

}  // namespace
}  // namespace mossdrop::http
