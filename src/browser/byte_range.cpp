/*
 * Turns a Range header into a list of byte ranges for a file of known size. The set after "bytes="
 * is split on commas, and each item becomes a suffix range or a start-end range clamped to the
 * file. Any syntax error falls back to the whole file. A final pass refuses ranges whose total
 * exceeds the size or that overlap, while the returned ranges keep the order asked.
 */
#include "browser/byte_range.h"

#include <algorithm>
#include <charconv>

#include "core/unicode.h"

namespace mossdrop {

namespace {

// Only spaces and tabs around each item are trimmed. Blanks inside an item, as in "1 - 2", still
// make digits fail.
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
  // from_chars on int64_t accepts a leading "-", so the explicit sign check keeps such items out.
  // An overflowing number is an error, so a huge start gives the whole file.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return v;
}

}  // namespace

RangeRequest parseRange(std::string_view header, int64_t size) {
  RangeRequest whole;
  if (header.empty()) return whole;
  size_t eq = header.find('=');
  // The unit is compared case-insensitively, so "BYTES=10-" is understood.
  if (eq == std::string_view::npos || !asciiEqualFold(header.substr(0, eq), "bytes")) return whole;
  std::string_view set = header.substr(eq + 1);
  RangeRequest out;
  size_t items = 0;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view item = trimOWS(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (item.empty()) continue;  // list syntax allows empty elements
    // Items are counted before their validity is checked, so unsatisfiable items also use up the
    // kMaxRanges limit.
    if (++items > kMaxRanges) return whole;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
    if (first.empty()) {
      auto suffix = digits(last);
      if (!suffix) return whole;
      // A suffix means the last n bytes, capped at the size: "-500" of a 100-byte file gives {0,
      // 100}. A zero suffix or an empty file adds no range but still counts as an item.
      if (*suffix == 0 || size == 0) continue;
      int64_t n = std::min(*suffix, size);
      out.ranges.push_back({size - n, n});
      continue;
    }
    auto start = digits(first);
    if (!start) return whole;
    // An open end means the last byte. An end past the file is cut, so "90-200" of 100 bytes gives
    // {90, 10}.
    int64_t end = size - 1;
    if (!last.empty()) {
      auto e = digits(last);
      if (!e || *e < *start) return whole;
      end = std::min(*e, size - 1);
    }
    // A start past the end is dropped only after the syntax checks, so it makes the request
    // unsatisfiable rather than malformed. With size 0 every start is dropped here.
    if (*start >= size) continue;
    out.ranges.push_back({*start, end - *start + 1});
  }
  // Only empty items, as in "bytes=" or "bytes=,", mean the header is treated as absent.
  if (items == 0) return whole;
  if (out.ranges.empty()) {
    out.result = RangeRequest::Outcome::unsatisfiable;
    return out;
  }
  // Summed against what is left, so that the ranges of a huge size cannot
  // overflow the total.
  int64_t total = 0;
  for (const auto& r : out.ranges) {
    // Example: "0-79,20-99" of 100 bytes. The first range's 80 fits, then 80 is more than the 20
    // left, so the whole file is sent.
    if (r.length > size - total) return whole;
    total += r.length;
  }
  std::vector<ByteRange> sorted = out.ranges;
  // A sorted copy finds overlaps between neighbours without reordering the answer. Touching ranges
  // such as 10-19 and 0-9 pass, because the next start equals the previous end.
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return whole;
  }
  out.result = RangeRequest::Outcome::partial;
  return out;
}

}  // namespace mossdrop
