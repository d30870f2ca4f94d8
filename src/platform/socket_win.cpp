// sendFile on Windows: TransmitFile, completed through the I/O completion
// port of the socket's io_context, so no thread waits while it runs.
#include "platform/socket.h"

#include <winsock2.h>
#include <mswsock.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/fs.h"

namespace mossdrop::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One TransmitFile of want bytes from offset; completes with the number of
// bytes sent.
auto transmit(tcp::socket& socket, File& file, int64_t offset, DWORD want) {
  auto initiate = [&socket, &file, offset, want](auto handler) {
    asio::windows::overlapped_ptr op(socket.get_executor(), std::move(handler));
    OVERLAPPED* ov = op.get();
    ov->Offset = static_cast<DWORD>(offset);
    ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    BOOL ok = ::TransmitFile(socket.native_handle(), reinterpret_cast<HANDLE>(file.nativeHandle()), want, 0, ov,
                             nullptr, 0);
    DWORD err = ::WSAGetLastError();
    if (!ok && err != WSA_IO_PENDING && err != ERROR_IO_PENDING) {
      op.complete(boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
    } else {
      op.release();
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(initiate, token);
}

}  // namespace

asio::awaitable<Status> sendFile(tcp::socket& socket, File& file, int64_t offset, int64_t length) {
  const int64_t end = offset + length;
  while (offset < end) {
    // One call sends at most 2^31 - 2 bytes; larger ranges take several.
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(end - offset, int64_t{1} << 30));
    auto [ec, n] = co_await transmit(socket, file, offset, want);
    if (ec) co_return fail(systemError(ec, "sendfile", ""));
    if (n == 0) co_return fail("sendfile: file ended early");
    offset += static_cast<int64_t>(n);
  }
  co_return Status{};
}

}  // namespace mossdrop::platform
