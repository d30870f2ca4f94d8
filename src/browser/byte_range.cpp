#include "browser/byte_range.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace mossdrop {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number made of digits only.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] | 0x20, y = b[i] | 0x20;
    if (x != y) return false;
  }
  return true;
}

// Reads a fixed number of digits from s at pos.
std::optional<int> fixedDigits(std::string_view s, size_t& pos, size_t count) {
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
  if (s.substr(pos, text.size()) != text) return false;
  pos += text.size();
  return true;
}

std::optional<int> month(std::string_view s, size_t& pos) {
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (literal(s, pos, kMonths[m])) return static_cast<int>(m);
  }
  return std::nullopt;
}

std::optional<int64_t> toUnix(int year, int mon, int day, int hour, int min, int sec) {
  if (day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return static_cast<int64_t>(timegm(&tm));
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

rangeRequest parseRange(std::string_view header, int64_t size) {
  rangeRequest whole;
  if (header.empty()) return whole;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalFold(header.substr(0, eq), "bytes")) return whole;
  std::string_view set = header.substr(eq + 1);
  rangeRequest out;
  bool any = false;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view item = trimOWS(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (item.empty()) continue;  // list syntax allows empty elements
    any = true;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
    if (first.empty()) {
      auto suffix = digits(last);
      if (!suffix) return whole;
      if (*suffix == 0 || size == 0) continue;
      int64_t n = std::min(*suffix, size);
      out.ranges.push_back({size - n, n});
      continue;
    }
    auto start = digits(first);
    if (!start) return whole;
    int64_t end = size - 1;
    if (!last.empty()) {
      auto e = digits(last);
      if (!e || *e < *start) return whole;
      end = std::min(*e, size - 1);
    }
    if (*start >= size) continue;
    out.ranges.push_back({*start, end - *start + 1});
  }
  if (!any) return whole;
  if (out.ranges.empty()) {
    out.result = rangeRequest::outcome::unsatisfiable;
    return out;
  }
  int64_t total = 0;
  for (const auto& r : out.ranges) total += r.length;
  if (total > size) return whole;
  out.result = rangeRequest::outcome::partial;
  return out;
}

std::string formatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday].data(), gmt.tm_mday,
                kMonths[gmt.tm_mon].data(), gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  for (std::string_view day : kDays) {
    size_t pos = 0;
    if (!literal(s, pos, day) || !literal(s, pos, ", ")) continue;
    auto dd = fixedDigits(s, pos, 2);
    if (!dd || !literal(s, pos, " ")) return std::nullopt;
    auto mon = month(s, pos);
    if (!mon || !literal(s, pos, " ")) return std::nullopt;
    auto year = fixedDigits(s, pos, 4);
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
    auto dd = fixedDigits(s, pos, padded ? 1 : 2);
    if (!dd || !literal(s, pos, " ") || !clock(s, pos, h, m, sec) || !literal(s, pos, " ")) return std::nullopt;
    auto year = fixedDigits(s, pos, 4);
    if (!year || pos != s.size()) return std::nullopt;
    return toUnix(*year, *mon, *dd, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace mossdrop
