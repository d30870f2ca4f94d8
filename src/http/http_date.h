// Dates as HTTP writes them ("Last-Modified", "If-Modified-Since", "Date").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossdrop::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string formatHTTPDate(int64_t unixSeconds);
// Seconds since 1970 of a date in any of the three HTTP forms (IMF-fixdate,
// RFC 850, asctime), or nothing when the text is not one.
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace mossdrop::http
