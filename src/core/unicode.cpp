/*
 * Small UTF-8 helpers: checking the sequence at one position, lowering one code point through a
 * sorted table of ranges, and lowering a whole text. lowerText decodes each valid sequence, lowers
 * it and re-encodes it. ASCII is handled directly, and bytes that are not valid UTF-8 are copied
 * unchanged, so lowerText never fails.
 */
#include "core/unicode.h"

#include <algorithm>
#include <span>

namespace mossdrop {

// s[i] must exist. The result is 2 to 4 for a complete, valid sequence and 0 otherwise. 0xC0 and
// 0xC1 are excluded because they only start overlong forms, and continuation bytes get 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The chain above yields 3 for the bytes 0xF5..0xFF, so they are rejected here.
  if (len == 0 || c >= 0xF5 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
  return len;
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  std::span ranges(detail::kLowerRanges, detail::kLowerRangeCount);
  // The last range that starts at or before cp.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t value, const detail::LowerRange& r) { return value < r.first; });
  // A cp below the first range maps to itself.
  if (it == ranges.begin()) return cp;
  const detail::LowerRange& r = *std::prev(it);
  // A stride above 1 covers only every stride-th code point from first. With stride 2, for
  // example, first + 1 is returned unchanged.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + r.delta);
}

namespace {

// len comes from utf8Length, so the sequence is already valid and only the payload bits need
// masking.
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      ++i;
      continue;
    }
    size_t len = utf8Length(s, i);
    if (len == 0) {
      out += static_cast<char>(c);  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    char32_t cp = decode(s, i, len);
    char32_t lower = lowerCodePoint(cp);
    // Code points that do not change keep their original bytes, so only changed characters are
    // re-encoded.
    if (lower == cp) {
      out.append(s.substr(i, len));
    } else {
      encode(lower, out);
    }
    i += len;
  }
  return out;
}

// Only ASCII letters are folded. Other bytes, including every byte of multi-byte UTF-8, must match
// exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace mossdrop
