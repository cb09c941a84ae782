// SHA-256 over OpenSSL's EVP interface, for the digests that tables carry.
// Incremental (update in pieces) or one-shot. Thread-safe as separate
// objects; one Sha256 object is not to be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);
  void update(std::span<const uint8_t> bytes) {
    update(bytes.data(), bytes.size());
  }
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

Sha256Digest sha256(std::span<const uint8_t> bytes);

}  // namespace tavrin
