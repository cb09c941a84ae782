// SHA-256 over OpenSSL's EVP interface, and the lowercase hex text of a
// digest. Pure functions; Sha256 is one hashing state (not shareable while
// it is fed). Running out of memory ends the process.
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

// Incremental hashing: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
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
