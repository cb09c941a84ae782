/*
 * Wraps one OpenSSL digest context: the constructor allocates and starts it, update() feeds it,
 * finish() closes it and the destructor frees it. Failing library calls go to fatal(), so callers
 * get no error to check.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/fatal.h"
#include "common/text.h"

namespace tavrin {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(),
                        nullptr) != 1)
    fatal("Sha256: the digest context could not be set up");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t length) {
  // An empty span may carry a null pointer; it is not passed on.
  if (length == 0) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length) != 1)
    fatal("Sha256: digest update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 ||
      n != out.size())
    fatal("Sha256: digest finish failed");
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_to_hex(const Sha256Digest& digest) { return to_hex(digest); }

std::optional<Sha256Digest> sha256_from_hex(std::string_view hex) {
  // 64 digits stand for 32 bytes, so the copy below, which has no bound of its own, fills the
  // array exactly.
  if (hex.size() != 64) return std::nullopt;
  const std::optional<std::vector<uint8_t>> bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  Sha256Digest out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tavrin
