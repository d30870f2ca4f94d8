/*
 * Encodes bytes as lower-case hexadecimal text, two digits per byte, high four bits first.
 */
#include "core/random.h"

namespace mossdrop {

std::string hexEncode(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace mossdrop
