// Human-readable formats shared by log lines and the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace mossdrop {

// "512 B", "1.5 KiB", ... The unit is chosen on whole multiples before
// rounding, so 1048575 prints as "1024.0 KiB".
std::string formatSize(int64_t bytes);
// Bytes per second as formatSize text (without "/s"); "0 B" for no time.
std::string formatRate(int64_t bytes, std::chrono::nanoseconds elapsed);
// "250ms", "1.5s", "1m1.3s", "26h3m4.1s".
std::string formatDuration(std::chrono::nanoseconds d);
// Double-quoted with backslash escapes for quotes, backslashes and
// non-printable bytes ("%q" of the log formats).
std::string quote(std::string_view s);
// The text with control characters (C0, DEL, C1) and bytes that are not
// UTF-8 written as the same backslash escapes as quote uses; quotes and
// backslashes stay as they are. Keeps outside text from breaking or
// recolouring a console line.
std::string escapeControls(std::string_view s);
// Appends escapeControls(s), then spaces up to width characters (code
// points, as "%-Ns" counts them); a longer text is never cut.
void appendEscapedPadded(std::string& out, std::string_view s, size_t width);
// Appends value in decimal, zero-padded to at least width digits.
void appendDigits(std::string& out, uint64_t value, size_t width);
// Text for HTML: & < > " ' as character references, NUL as U+FFFD.
std::string htmlEscape(std::string_view s);

}  // namespace mossdrop

// "{}" of an Error prints its message.
template <>
struct fmt::formatter<mossdrop::Error> : fmt::formatter<std::string_view> {
  auto format(const mossdrop::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
