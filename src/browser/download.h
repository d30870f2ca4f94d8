// The two read-only file routes: files of the shared folder, and the client
// executable that turns another computer into a sync target.
#pragma once

#include <string>

#include "http/http.h"

namespace mossdrop {

// "GET /download?path=...": one regular file of the shared folder root.
// Answers carry "Content-Security-Policy: sandbox" and "X-Content-Type-
// Options: nosniff": anyone who can upload decides what these files hold,
// and an HTML or SVG file opened from here must not run script in this
// server's own origin. The file is opened without following links and must
// be the very file that was examined (device and inode); a path swapped in
// between is answered as not found.
http::Handler downloadHandler(std::string root);

// "GET /client.exe": the file at clientExe, always as an attachment named
// mossdrop.exe.
http::Handler clientExeHandler(std::string clientExe);

}  // namespace mossdrop
