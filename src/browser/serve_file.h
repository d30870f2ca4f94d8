// File answers as HTTP/1.1 defines them: "Last-Modified" and the
// conditional headers that compare against it, byte ranges (one range, or
// several as a multipart/byteranges body), the content type, and HEAD.
#pragma once

#include <string>

#include "http/http.h"
#include "platform/fs.h"

namespace mossdrop {

// Answers r with the file at path. Headers the caller set stay ("Content-
// Type" set by the caller is kept; otherwise it comes from the name's
// extension or the first bytes). The body is sent by the kernel's
// file-to-socket copy, so memory use does not depend on the file's size.
// A file that cannot be opened is answered 404 (missing), 403 (access
// denied) or 500 (other) as plain text.
boost::asio::awaitable<void> serveFile(http::Request& r, http::ResponseWriter& w, const std::string& path);

// The same for a file the caller opened, which the answer takes over, and
// its info (File::info); path names it (its extension gives the content
// type). A file that is not a regular file is answered 404.
boost::asio::awaitable<void> serveOpenFile(http::Request& r, http::ResponseWriter& w, platform::File file,
                                           platform::FileInfo info, std::string path);

// The answer for a file that cannot be opened: 404 when it does not exist,
// 403 when access is denied, else 500, as plain text.
boost::asio::awaitable<void> fileOpenFailure(http::ResponseWriter& w, Error err);

}  // namespace mossdrop
