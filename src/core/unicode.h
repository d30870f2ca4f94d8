// UTF-8 and Unicode lower case, the same on every platform: the mapping is a
// table generated at build time from the Unicode character database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mossdrop {

// The length of the well-formed UTF-8 sequence that starts at s[i] (2 to 4),
// or 0 for an ASCII byte, a byte that starts no valid sequence, a truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
size_t utf8Length(std::string_view s, size_t i);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t lowerCodePoint(char32_t cp);

// Lower-cases UTF-8 text code point by code point with the simple mapping.
// Bytes that are not well-formed UTF-8 are copied unchanged.
std::string lowerText(std::string_view s);

// Equal when ASCII letters are compared without regard to case (header
// names, schemes, the Windows device names); other bytes compare exactly.
bool asciiEqualFold(std::string_view a, std::string_view b);

namespace detail {

// The code points first, first + stride, ... up to last map to themselves
// plus delta.
struct LowerRange {
  char32_t first;
  char32_t last;
  uint8_t stride;
  int32_t delta;
};
// Sorted by first, not overlapping (generated).
extern const LowerRange kLowerRanges[];
extern const std::size_t kLowerRangeCount;

}  // namespace detail

}  // namespace mossdrop
