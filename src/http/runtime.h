// Blocking disk work (hashing, copying large files, walking trees) runs on a
// small pool of its own so that it never stalls the I/O threads.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mossdrop::http {

boost::asio::thread_pool& blockingPool();

// Runs fn on the blocking pool and resumes the calling coroutine on its own
// executor with fn's result.
template <class F>
auto runBlocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        blockingPool(), [&fn]() -> boost::asio::awaitable<void> { fn(); co_return; },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(
        blockingPool(),
        [&fn, &out]() -> boost::asio::awaitable<void> {
          out.emplace(fn());
          co_return;
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace mossdrop::http
