// SHA-256 over OpenSSL's EVP interface, for the digests that tables carry.
// Incremental (update in pieces) or one-shot. Thread-safe as separate
// objects; one Sha256 object is not to be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// 64 lowercase hex digits, two per byte in byte order, high nibble first.
std::string sha256_to_hex(const Sha256Digest& digest);

// The digest of 64 hex digits of either case; nullopt for any other text.
std::optional<Sha256Digest> sha256_from_hex(std::string_view hex);

}  // namespace tavrin
