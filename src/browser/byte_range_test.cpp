/*
 * Tests the range parser against a table of headers and file sizes, and tests the HTTP date
 * formatter and parser against fixed timestamps. The range cases cover suffixes, clamping, dropped
 * and unsatisfiable ranges, the total and overlap limits, and the kMaxRanges count. Ranges are
 * compared only when the expected outcome is partial, so fallback rows need no expected list.
 */
#include "browser/byte_range.h"
#include "http/http_date.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

using Outcome = RangeRequest::Outcome;

// Sixteen one-byte ranges are accepted, and a seventeenth gives the whole file. In the last row,
// one satisfiable range plus sixteen past the end also reaches seventeen items. "bytes=0-,0-" of
// INT64_MAX exercises the remaining-size sum, since the second length exceeds what is left.
TEST(ByteRangeTest, ParseRange) {
  struct Case {
    const char* header;
    int64_t size;
    Outcome want;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 100, Outcome::whole, {}},
      {"bytes=0-9", 100, Outcome::partial, {{0, 10}}},
      {"BYTES=10-", 100, Outcome::partial, {{10, 90}}},
      {"bytes=-100", 1000, Outcome::partial, {{900, 100}}},
      {"bytes=-500", 100, Outcome::partial, {{0, 100}}},  // a suffix longer than the file is all of it
      {"bytes=90-200", 100, Outcome::partial, {{90, 10}}},
      {"bytes=0-1, 3-4 ,", 10, Outcome::partial, {{0, 2}, {3, 2}}},
      {"bytes=5-6,0-1", 10, Outcome::partial, {{5, 2}, {0, 2}}},  // order kept
      {"bytes=100-", 100, Outcome::unsatisfiable, {}},
      {"bytes=200-300,150-", 100, Outcome::unsatisfiable, {}},
      {"bytes=-0", 100, Outcome::unsatisfiable, {}},
      {"bytes=0-0", 0, Outcome::unsatisfiable, {}},
      {"bytes=-5", 0, Outcome::unsatisfiable, {}},
      {"bytes=200-,0-4", 100, Outcome::partial, {{0, 5}}},  // only the overlapping one
      // More bytes than the file holds: the file once instead.
      {"bytes=0-79,20-99", 100, Outcome::whole, {}},
      {"bytes=0-,0-", INT64_MAX, Outcome::whole, {}},  // a total past the largest number
      // Not understood: ignored.
      {"items=0-1", 100, Outcome::whole, {}},
      {"bytes=5-1", 100, Outcome::whole, {}},
      {"bytes=a-b", 100, Outcome::whole, {}},
      {"bytes=1", 100, Outcome::whole, {}},
      {"bytes=-", 100, Outcome::whole, {}},
      {"bytes=+1-2", 100, Outcome::whole, {}},
      {"bytes= 1 - 2", 100, Outcome::whole, {}},
      {"bytes=", 100, Outcome::whole, {}},
      {"bytes=99999999999999999999-", 100, Outcome::whole, {}},
      // Overlapping ranges, or more than 16: the whole file instead.
      {"bytes=0-9,5-14", 100, Outcome::whole, {}},
      {"bytes=90-,-5", 100, Outcome::whole, {}},
      {"bytes=7-7,7-7", 100, Outcome::whole, {}},
      {"bytes=10-19,0-9", 100, Outcome::partial, {{10, 10}, {0, 10}}},  // adjacent
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30", 100,
       Outcome::partial, {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}, {16, 1}, {18, 1},
                          {20, 1}, {22, 1}, {24, 1}, {26, 1}, {28, 1}, {30, 1}}},
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,32-32", 100,
       Outcome::whole, {}},
      // Unsatisfiable items count too.
      {"bytes=0-0,200-,201-,202-,203-,204-,205-,206-,207-,208-,209-,210-,211-,212-,213-,214-,215-", 100,
       Outcome::whole, {}},
  };
  // For partial results the expected vector is compared in full, so the order in which ranges were
  // asked is part of what is checked.
  for (const auto& c : cases) {
    auto got = parseRange(c.header, c.size);
    EXPECT_EQ(got.result, c.want) << c.header << " of " << c.size;
    if (c.want == Outcome::partial) {
      EXPECT_EQ(got.ranges, c.ranges) << c.header << " of " << c.size;
    }
  }
}

// Formatting covers the epoch and a five-digit year. Parsing accepts the three layouts in the
// first rows. It refuses another zone name, an unpadded day, trailing text, an out-of-range hour
// and empty text.
TEST(ByteRangeTest, HTTPDates) {
  EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::formatHTTPDate(1797404634), "Wed, 16 Dec 2026 07:03:54 GMT");
  EXPECT_EQ(http::formatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(http::formatHTTPDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Wed, 16 Dec 2026 07:03:54 GMT", 1797404634},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing std::optional values means a nullopt expectation passes only when parsing fails.
  for (const auto& c : cases) EXPECT_EQ(http::parseHTTPDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mossdrop
