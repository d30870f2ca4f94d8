// File answers as HTTP/1.1 defines them: "Last-Modified" and the
// conditional headers that compare against it, byte ranges (one range, or
// several as a multipart/byteranges body), the content type, and HEAD.
#pragma once

#include <string>

#include "http/http.h"

namespace mossdrop {

// Answers r with the file at path. Headers the caller set stay ("Content-
// Type" set by the caller is kept; otherwise it comes from the name's
// extension or the first bytes). The body is sent by the kernel's
// file-to-socket copy, so memory use does not depend on the file's size.
// A file that cannot be opened is answered 404 (missing), 403 (access
// denied) or 500 (other) as plain text.
boost::asio::awaitable<void> serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path);

}  // namespace mossdrop
