// Cryptographic randomness, SHA-256 and hexadecimal text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mossdrop {

void randomBytes(std::span<unsigned char> out);
uint32_t randomU32();
// Lower-case hexadecimal digits of the bytes.
std::string hexEncode(std::span<const unsigned char> bytes);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; call once.
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Compares two texts in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mossdrop
