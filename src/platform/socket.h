// What the HTTP layer needs of the system's sockets beyond Asio.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace mossdrop::platform {

class File;

// Sends length bytes of file, from offset on, to the connected socket,
// copied inside the kernel (sendfile on Linux). While the socket's send
// buffer is full the coroutine waits on the socket's executor; no thread
// blocks. Fails with the system's error when the connection breaks, and with
// "sendfile: file ended early" when the file is shorter than offset + length
// (then part of it may have been sent). Leaves the socket non-blocking.
boost::asio::awaitable<Status> sendFile(boost::asio::ip::tcp::socket& socket, File& file, int64_t offset,
                                        int64_t length);

}  // namespace mossdrop::platform
