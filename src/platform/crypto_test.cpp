// Known answers for the cryptographic primitives, whichever implementation
// the platform links.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/random.h"

namespace mossdrop {
namespace {

// The inputs cover empty input, a single short block, an input that spans two blocks, and one
// million bytes.
TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.want) << c.in.size();
    // The same fed in uneven pieces.
    Sha256 h;
    // The piece sizes grow 1, 4, 13, 40 and so on (step * 3 + 1), so pieces start at offsets 0, 1,
    // 5, 18, 58 and cross block boundaries at varied points. substr clips the last piece at the
    // end of the input.
    for (size_t i = 0, step = 1; i < c.in.size(); i += step, step = step * 3 + 1) {
      h.update(std::string_view(c.in).substr(i, step));
    }
    EXPECT_EQ(h.finishHex(), c.want) << c.in.size();
  }
}

TEST(CryptoTest, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    unsigned char b[16];
    randomBytes(b);
    seen.insert(hexEncode(b));
  }
  // Sixteen 128-bit draws should all be distinct; a duplicate would mean the generator repeated
  // itself.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("key", "key"));
  EXPECT_FALSE(constantTimeEqual("key", "kez"));
  EXPECT_FALSE(constantTimeEqual("key", "key2"));
  // The embedded nul checks that the comparison covers the full length and does not stop at the
  // first zero byte.
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace mossdrop
