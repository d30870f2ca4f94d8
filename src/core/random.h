// Cryptographic randomness, SHA-256 and hexadecimal text.
//
// randomBytes, Sha256 and constantTimeEqual are the system's cryptographic
// primitives: declared here, implemented by the platform layer with the
// system's own facility (crypto_openssl.cpp with OpenSSL here), so that
// another implementation can take its place at link time. A program that
// calls them links mossdrop_platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mossdrop {

// Fills out with cryptographically strong random bytes. Without randomness
// no safe name or key can be made: a failure ends the process.
void randomBytes(std::span<unsigned char> out);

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

// Compares two texts in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal digits of the bytes.
std::string hexEncode(std::span<const unsigned char> bytes);

// A random unsigned 32-bit number.
inline uint32_t randomU32() {
  unsigned char b[4];
  randomBytes(b);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// SHA-256 of a text as 64 lower-case hexadecimal digits.
inline std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

}  // namespace mossdrop
