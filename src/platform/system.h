// Operating-system services other than files: the console, the local time
// zone and process-wide signal settings.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

namespace mossdrop::platform {

// Writes all of data to standard error (retrying short writes; errors are
// ignored, as there is nowhere left to report them).
void writeStandardError(std::string_view data);

// The broken-down local time of seconds since 1970.
std::tm localTime(int64_t unixSeconds);

// Makes a send on a connection that the peer has closed fail with an error
// (EPIPE) instead of ending the process. Process-wide; POSIX systems raise a
// signal for such sends where the call cannot ask not to (the kernel's
// file-to-socket copy), other systems have nothing to change.
void ignoreBrokenPipeSignal();

}  // namespace mossdrop::platform
