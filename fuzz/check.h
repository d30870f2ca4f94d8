// What the fuzz targets share: a property check that stops the run with a
// message, and a small deterministic source of choices drawn from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mossdrop::fuzz {

// A broken property is a finding like a crash: print it and abort, so that
// libFuzzer saves the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                           \
  do {                                                                                     \
    if (!(cond)) ::mossdrop::fuzz::broken(#cond, (detail), __FILE__, __LINE__);            \
  } while (0)

// Splits text at the first occurrence of separator: the part before it is
// returned and removed from text with the separator; without one, the whole
// text is returned and text becomes empty.
inline std::string_view takeUntil(std::string_view& text, std::string_view separator) {
  size_t at = text.find(separator);
  std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + separator.size());
  return head;
}

// Piece sizes and similar choices, reproducible from a seed taken from the
// input (SplitMix64).
class Choices {
 public:
  explicit Choices(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [lo, hi].
  size_t between(size_t lo, size_t hi) { return lo + static_cast<size_t>(next() % (hi - lo + 1)); }

 private:
  uint64_t state_;
};

inline uint64_t seedOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mossdrop::fuzz
