/*
 * Formats seconds since 1970 as an IMF-fixdate and parses any of the three HTTP date forms back
 * into seconds. The parse tries the forms in turn, each recognised by a day name and the separator
 * after it. Once a form is recognised, the rest of the text must fit it exactly: a mismatch
 * returns nothing and no later form is tried. The small readers share a position passed by
 * reference and move it only when they succeed, and toUnix leaves calendar checks to std::chrono.
 */
#include "http/http_date.h"

#include <array>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "core/format.h"

namespace mossdrop::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed number of digits from s at pos.
std::optional<int> fixedDigits(std::string_view s, size_t& pos, size_t count) {
  // Too few bytes left fails without moving pos; "06" read at pos 5 gives 6 and leaves pos at 7.
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += count;
  return v;
}

bool literal(std::string_view s, size_t& pos, std::string_view text) {
  // pos only ever moves over matched text, so it stays within s and substr never starts past the
  // end.
  if (s.substr(pos, text.size()) != text) return false;
  pos += text.size();
  return true;
}

std::optional<int> month(std::string_view s, size_t& pos) {
  // The first name that matches wins, and the result counts from 0, so "Nov" gives 10.
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (literal(s, pos, kMonths[m])) return static_cast<int>(m);
  }
  return std::nullopt;
}

// Seconds since 1970 of a UTC date (mon counts from 0), or nothing for a
// date that does not exist.
std::optional<int64_t> toUnix(int year, int mon, int day, int hour, int min, int sec) {
  using namespace std::chrono;
  // chrono counts months from 1, hence mon + 1; year_month_day::ok() rejects dates such as 31 Apr
  // or 29 Feb 1995.
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(mon + 1)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // A second of 60 is let through and simply adds up, so 23:59:60 gives the same value as 00:00:00
  // of the next day.
  if (!date.ok() || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  return sys_days{date}.time_since_epoch() / seconds{1} + hour * 3600 + min * 60 + sec;
}

// hour:min:sec at pos.
bool clock(std::string_view s, size_t& pos, int& h, int& m, int& sec) {
  auto hh = fixedDigits(s, pos, 2);
  if (!hh || !literal(s, pos, ":")) return false;
  auto mm = fixedDigits(s, pos, 2);
  if (!mm || !literal(s, pos, ":")) return false;
  auto ss = fixedDigits(s, pos, 2);
  if (!ss) return false;
  h = *hh, m = *mm, sec = *ss;
  return true;
}

}  // namespace

std::string formatHTTPDate(int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unixSeconds}};
  // floor, not a cast, so a negative time falls on the earlier day and secondOfDay stays within 0
  // to 86399.
  sys_days day = floor<days>(t);
  year_month_day date{day};
  // For 784111777, day is 9075 days after 1970 and secondOfDay is 31777: 8 hours, 49 minutes, 37
  // seconds.
  auto secondOfDay = static_cast<int>((t - day).count());
  // "Sun, 06 Nov 1994 08:49:37 GMT", written by hand: this runs for every
  // answer, and a format string costs several times more.
  std::string out;
  out.reserve(32);
  // c_encoding() counts from 0 for Sunday, the same order as kDays.
  out += kDays[weekday{day}.c_encoding()];
  out += ", ";
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  // Negative years cannot go through appendDigits, which takes an unsigned value, so they take the
  // slower fmt path.
  if (int year = static_cast<int>(date.year()); year >= 0) {
    appendDigits(out, static_cast<uint64_t>(year), 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  out += ' ';
  appendDigits(out, static_cast<uint64_t>(secondOfDay / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(secondOfDay % 60), 2);
  out += " GMT";
  return out;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  if (s.empty()) return std::nullopt;  // the header is absent
  int h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  for (std::string_view day : kDays) {
    size_t pos = 0;
    // The ", " check keeps "Sunday, ..." out of this form: "Sun" matches, but "da" is not ", ", so
    // the RFC 850 loop gets it. The day name is only matched and is never compared with the date.
    if (!literal(s, pos, day) || !literal(s, pos, ", ")) continue;
    auto dd = fixedDigits(s, pos, 2);
    if (!dd || !literal(s, pos, " ")) return std::nullopt;
    auto mon = month(s, pos);
    if (!mon || !literal(s, pos, " ")) return std::nullopt;
    auto year = fixedDigits(s, pos, 4);
    // pos != s.size() rejects trailing text, such as a second date or a space after "GMT".
    if (!year || !literal(s, pos, " ") || !clock(s, pos, h, m, sec) || !literal(s, pos, " GMT") || pos != s.size()) {
      return std::nullopt;
    }
    return toUnix(*year, *mon, *dd, h, m, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  for (std::string_view day : kLongDays) {
    size_t pos = 0;
    if (!literal(s, pos, day) || !literal(s, pos, ", ")) continue;
    auto dd = fixedDigits(s, pos, 2);
    if (!dd || !literal(s, pos, "-")) return std::nullopt;
    auto mon = month(s, pos);
    if (!mon || !literal(s, pos, "-")) return std::nullopt;
    // "Sunday, 06-Nov-94 08:49:37 GMT" gives 94 here and so the year 1994; "05" would give 2005.
    auto yy = fixedDigits(s, pos, 2);
    if (!yy || !literal(s, pos, " ") || !clock(s, pos, h, m, sec) || !literal(s, pos, " GMT") || pos != s.size()) {
      return std::nullopt;
    }
    // Two-digit years: 70-99 are 1970-1999, the rest this century.
    int year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
    return toUnix(year, *mon, *dd, h, m, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  for (std::string_view day : kDays) {
    size_t pos = 0;
    if (!literal(s, pos, day) || !literal(s, pos, " ")) continue;
    auto mon = month(s, pos);
    if (!mon || !literal(s, pos, " ")) return std::nullopt;
    // The day is padded with a space: " 6" or "16".
    bool padded = pos < s.size() && s[pos] == ' ';
    if (padded) ++pos;
    // With padding one digit is read ("Nov  6"); without it two are ("Nov 16"), so "Nov 6" fails.
    auto dd = fixedDigits(s, pos, padded ? 1 : 2);
    if (!dd || !literal(s, pos, " ") || !clock(s, pos, h, m, sec) || !literal(s, pos, " ")) return std::nullopt;
    auto year = fixedDigits(s, pos, 4);
    if (!year || pos != s.size()) return std::nullopt;
    return toUnix(*year, *mon, *dd, h, m, sec);
  }
  // Text that begins with no day name, or with one followed by the wrong separator, matches no
  // form.
  return std::nullopt;
}

}  // namespace mossdrop::http
