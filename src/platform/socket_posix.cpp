#include "platform/socket.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fs.h"

namespace mossdrop::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Status> sendFile(tcp::socket& socket, File& file, int64_t offset, int64_t length) {
  boost::system::error_code ec;
  // Asio puts a socket into non-blocking mode for its first asynchronous
  // operation; only a socket that has not had one needs the system call.
  if (!socket.native_non_blocking()) {
    socket.native_non_blocking(true, ec);
    if (ec) co_return fail(systemError(ec, "sendfile", ""));
  }
  const int64_t end = offset + length;
  while (offset < end) {
    // One call sends at most about 2 GiB; larger ranges take several.
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - offset, int64_t{1} << 30));
    off_t position = offset;
    ssize_t n = ::sendfile(socket.native_handle(), file.nativeHandle(), &position, want);
    if (n > 0) {
      offset = position;
      continue;
    }
    if (n == 0) co_return fail("sendfile: file ended early");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(systemError(ec, "write", ""));
      continue;
    }
    co_return fail(systemError(std::error_code(err, std::system_category()), "sendfile", ""));
  }
  co_return Status{};
}

}  // namespace mossdrop::platform
