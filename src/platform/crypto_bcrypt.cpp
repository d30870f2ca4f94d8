// The cryptographic primitives of core/random.h on Windows' CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "core/random.h"

namespace mossdrop {

namespace {

// The SHA-256 provider, opened once for the whole process.
BCRYPT_ALG_HANDLE sha256Provider() {
  // The lambda runs once, on the first call, and C++ makes that first initialization thread-safe.
  // The handle is never closed, so it lasts until the process exits.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // No hash can be made without the provider, so a failure here ends the process instead of
    // returning an error.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return provider;
}

}  // namespace

void randomBytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  // A null algorithm handle together with BCRYPT_USE_SYSTEM_PREFERRED_RNG draws from the system's
  // preferred generator, so no provider has to be opened for it.
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::abort();
  }
}

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  while (!data.empty()) {
    // BCryptHashData takes a ULONG length, so input goes in pieces of at most 2^30 bytes. For
    // example, 3 GiB of input takes three calls.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Sha256::finishHex() {
  unsigned char md[32];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, md, sizeof md, 0))) std::abort();
  return hexEncode(md);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The loop ORs together the difference of every byte pair without stopping early. For equal
  // lengths, its running time depends only on the length and not on where the first difference
  // lies.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace mossdrop
