/*
 * Turns byte counts, rates and durations into short text for people, and makes outside text
 * printable in logs, quoted strings and HTML. formatRate works out a per-second figure and hands
 * it to formatSize. quote, escapeControls and appendEscapedPadded all go through appendEscaped.
 * appendEscaped copies printable ASCII and valid UTF-8 as they are, uses utf8Length to find valid
 * sequences, and writes everything else as backslash escapes. appendDigits builds fixed-width
 * decimal fields without a format call.
 */
#include "core/format.h"

#include <fmt/compile.h>

#include <cmath>

#include "core/unicode.h"

namespace mossdrop {

std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format(FMT_COMPILE("{} B"), bytes);
  // n counts whole units and divisor follows it, so the unit is picked before any rounding: for
  // 1048575, n stays at 1023 and 1023.999 prints as "1024.0 KiB".
  int64_t n = bytes / 1024;
  double divisor = 1024;
  int index = 0;
  while (n >= 1024) {
    n /= 1024;
    divisor *= 1024;
    ++index;
  }
  // int64_t stays below 2^63, so n drops under 1024 within five divisions and index is at most 5,
  // the 'E'.
  return fmt::format(FMT_COMPILE("{:.1f} {}iB"), static_cast<double>(bytes) / divisor, "KMGTPE"[index]);
}

std::string formatRate(int64_t bytes, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return "0 B";
  // Whole seconds and the remainder are converted separately, so a large count keeps its
  // sub-second part. 10 MiB over 4s gives 2621440 bytes a second, which prints as "2.5 MiB".
  double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                   static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  return formatSize(static_cast<int64_t>(static_cast<double>(bytes) / seconds));
}

namespace {

// Rounds d to a multiple of unit, halves away from zero.
int64_t roundTo(int64_t d, int64_t unit) {
  int64_t q = d / unit, r = d % unit;
  if (r < 0) r = -r;
  // Half a unit or more moves one unit away from zero. For 1050ms at a unit of 100ms, q is 10 and
  // r is 50ms, so the result is 1100ms.
  if (r * 2 >= unit) q += d < 0 ? -1 : 1;
  return q * unit;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  constexpr int64_t ms = 1'000'000, s = 1'000'000'000;
  bool negative = ns < 0;
  // The magnitude is taken in unsigned arithmetic so that negating stays defined for any negative
  // count.
  uint64_t abs = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  int64_t rounded = abs < static_cast<uint64_t>(s) ? roundTo(static_cast<int64_t>(abs), ms)
                                                   : roundTo(static_cast<int64_t>(abs), 100 * ms);
  // Only a rounded zero returns here, so a tiny negative duration prints "0s" without a sign.
  if (rounded == 0) return "0s";
  std::string out = negative ? "-" : "";
  // Rounding below a second can reach a full second, as 999.6ms does to 1000ms, which then falls
  // through to the seconds layout as "1s".
  if (rounded < s) return out + fmt::format(FMT_COMPILE("{}ms"), rounded / ms);
  int64_t tenths = rounded / (100 * ms);
  // Worked example: 61.25s rounds to 613 tenths, which splits into 0 hours, 1 minute and 13
  // tenths, giving "1m1.3s".
  int64_t hours = tenths / 36000, minutes = tenths / 600 % 60, secTenths = tenths % 600;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes are printed, even as 0, once an hour or a whole minute is reached, as in "1h0m0s".
  if (hours > 0 || tenths >= 600) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", secTenths / 10);
  if (secTenths % 10 != 0) out += fmt::format(".{}", secTenths % 10);
  out += 's';
  return out;
}

namespace {

// Appends s with control characters (C0, DEL, C1) and bytes that are not
// UTF-8 written as backslash escapes; quoting also escapes '"' and '\\'.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII, the common case, is copied a run at a time.
    size_t plain = i;
    while (plain < s.size()) {
      auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7f || (quoting && (b == '"' || b == '\\'))) break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // utf8Length gives 0 for any byte that does not start a complete, valid sequence, a lone
      // continuation byte included.
      size_t len = utf8Length(s, i);
      // C1 control characters (U+0080..U+009F) are not printable.
      if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        // For U+0080..U+009F the code point equals the second byte, so that byte is written
        // directly as the four hex digits.
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
        i += 2;
      } else if (len > 0) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        // An invalid byte is escaped by itself and the scan resumes at the next byte, so one bad
        // byte does not hide valid text after it.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += quoting ? "\\\"" : "\""; break;
      case '\\': out += quoting ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // DEL and the C0 bytes that have no short escape, such as ESC, become two-digit hex
        // escapes.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

void appendEscapedPadded(std::string& out, std::string_view s, size_t width) {
  // Counting starts at start, so text already in out is not measured. An escape counts as its
  // printed characters, so a tab counts as two.
  size_t start = out.size();
  appendEscaped(out, s, false);
  // The escaped text is UTF-8: its characters are the bytes that do not
  // continue a sequence.
  size_t characters = 0;
  for (size_t i = start; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++characters;
  }
  if (characters < width) out.append(width - characters, ' ');
}

void appendDigits(std::string& out, uint64_t value, size_t width) {
  // Twenty places hold the largest uint64_t. Digits are written from the end backwards, and the
  // do-while makes 0 print as "0".
  char text[20];
  size_t n = 0;
  do {
    text[sizeof text - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, '0');
  out.append(text + sizeof text - n, n);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The string is handled byte by byte. Multi-byte UTF-8 passes unchanged, because none of its
  // bytes matches a case.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL becomes U+FFFD, written as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mossdrop
