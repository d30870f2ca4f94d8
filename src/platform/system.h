// Operating-system services other than files: the console and the local
// time zone.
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

}  // namespace mossdrop::platform
