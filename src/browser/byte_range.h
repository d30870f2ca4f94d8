// Byte ranges of file answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossdrop {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Outcome {
    whole,          // send the whole file: no Range, one that is not understood, or too much
    partial,        // send ranges (in the order asked)
    unsatisfiable,  // no range overlaps the file
  };
  Outcome result = Outcome::whole;
  std::vector<ByteRange> ranges;
};

// The most ranges one request may ask for before the whole file is sent.
inline constexpr size_t kMaxRanges = 16;

// Interprets a "Range" header for a file of size bytes. A header that is
// absent, not in "bytes" or malformed is ignored (whole file); ranges that
// begin past the end are dropped, ends past the end are cut; a zero-length
// suffix or any range of an empty file cannot be satisfied. Ranges whose
// total exceeds the size are ignored too (whole file): that many bytes are
// better sent once. So are more than kMaxRanges ranges, and ranges that
// overlap: each part costs a header of its own, and a request that asks for
// thousands of them must not make the answer's framing grow without bound.
RangeRequest parseRange(std::string_view header, int64_t size);

}  // namespace mossdrop
