/*
 * Computes SHA-256 with OpenSSL's EVP interface, over data fed in pieces to Sha256 or all at once
 * by Sha256Hex, and gives lower-case hex; feed with update, then call hexDigest once.
 */
#include "platform/services/digest.h"

#include <openssl/evp.h>

#include "platform/foundation/log.h"

namespace services {

// A failure either to create the context or to set it to SHA-256 stops here through
// FOUNDATION_CHECK.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  FOUNDATION_CHECK(context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view data) {
  FOUNDATION_CHECK(EVP_DigestUpdate(context_, data.data(), data.size()) == 1);
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  FOUNDATION_CHECK(EVP_DigestFinal_ex(context_, digest, &length) == 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits per byte, high nibble first: 0xA5 gives "a5".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hexDigest();
}

bool IsSha256Hex(std::string_view text) {
  // 32 digest bytes at two digits each; either letter case passes.
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace services
