#include "core/unicode.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

TEST(UnicodeTest, LowerText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ÄÖÜ abc XYZ", "äöü abc xyz"},
      {"ŁĄ ΣΩ ДЖ Ѐ", "łą σω дж ѐ"},
      // Latin Extended-B, Vietnamese, Armenian, full-width letters.
      {"ǍƑȘƠ", "ǎƒșơ"},
      {"ĀāĂ", "āāă"},
      {"VIỆT NAM Ở ĐÂY", "việt nam ở đây"},
      {"ԱԲԳ", "աբգ"},
      {"ＡＢＣｄ", "ａｂｃｄ"},
      // Title case and letters whose small form has another length in UTF-8.
      {"ǅ Ⱥ İ Ω K ẞ", "ǆ ⱥ i ω k ß"},
      // Four-byte letters (Deseret, Adlam).
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},
      // Small letters, digits and letters without case stay.
      {"ß ǆ 7 中 ☃", "ß ǆ 7 中 ☃"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerText(c.in), c.want) << c.in;
}

TEST(UnicodeTest, InvalidBytesPassUnchanged) {
  for (std::string bad : {std::string("\xC3"), std::string("A\xE2\x82"), std::string("\xC0\x80"),
                          std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("\xFF\xFE"),
                          std::string("\x80Z")}) {
    std::string want = bad;
    for (char& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(lowerText(bad), want);
  }
  // A stray lead byte does not swallow the letter after it.
  EXPECT_EQ(lowerText("\xC3\xC3\x84"), "\xC3\xC3\xA4");
}

}  // namespace
}  // namespace mossdrop
