#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encryption/guarded_bytes.h"

namespace corvane {

enum EncryptionMode : int {
  kEncryptionNone = 0,
  kEncryptionXSalsa20Poly1305 = 1,
  kEncryptionXSalsa20Poly1305Suffix = 2,
  kEncryptionXSalsa20Poly1305Lite = 3,
};

extern const char* const kXSalsa20Poly1305;        // "xsalsa20_poly1305"
extern const char* const kXSalsa20Poly1305Suffix;  // "xsalsa20_poly1305_suffix"
extern const char* const kXSalsa20Poly1305Lite;    // "xsalsa20_poly1305_lite"

inline constexpr size_t kPacketKeyLength = 32;
inline constexpr size_t kPacketNonceLength = 24;
inline constexpr size_t kPacketTagLength = 16;
inline constexpr size_t kLiteNonceLength = 4;

// Where the send-side nonce counter of one key stands: the next nonce as a
// 24-byte little-endian number. The lite nonce n and the suffix counter n are
// the same 24 bytes on the wire, so both counter modes share it.
struct NonceCounter {
  std::array<uint8_t, kPacketNonceLength> next{};
};

using KeyDigest = std::array<uint8_t, 32>;

// The name of modes 1 to 3, "unknown" otherwise.
const char* EncryptionModeToString(int mode);
// The mode whose name equals name exactly (length and bytes), else 0.
int EncryptionModeFromString(std::string_view name);

// Seals RTP and RTCP packets in place with XSalsa20-Poly1305, leaving the
// fixed RTP header (12 bytes) or the RTCP header with the sender's SSRC
// (8 bytes) in clear. Holds the key and the send-side nonce counters of one
// connection; not thread-safe, the owner serialises calls.
class PacketCrypter {
 public:
  // Mode none with a zero key: every operation fails.
  PacketCrypter();
  PacketCrypter(int mode, std::span<const uint8_t, kPacketKeyLength> key);
  PacketCrypter(const PacketCrypter& other);
  PacketCrypter& operator=(const PacketCrypter& other);
  ~PacketCrypter();

  int mode() const { return mode_; }
  // Whether this crypter runs `mode` under `key` (constant-time compare), so
  // an owner can keep its nonce counters when the same settings come again.
  bool Uses(int mode, std::span<const uint8_t, kPacketKeyLength> key) const;

  static void GetEncryptionModes(std::vector<std::string>& modes);

  // A digest of the key (BLAKE2b), to recognise it later without keeping it.
  KeyDigest GetKeyDigest() const;
  // The counter of both counter modes: the larger of the two. SetNonceCounter
  // moves both on to it; a value past the lite counter's range exhausts lite.
  NonceCounter GetNonceCounter() const;
  void SetNonceCounter(const NonceCounter& counter);

  // Encrypted length of an n-byte packet in the current mode.
  size_t GetOverhead(size_t n) const;
  // Encrypts *length bytes in place in a buffer of capacity bytes; on success
  // *length becomes the encrypted length. On failure nothing changes.
  bool Encrypt(uint8_t* packet, size_t* length, size_t capacity);
  // Authenticates and decrypts in place; on success *length becomes the plain
  // length. On failure nothing changes.
  bool Decrypt(uint8_t* packet, size_t* length) const;

  void SetLiteNonceForTesting(uint32_t value) { liteNonce_ = value; }
  const uint8_t* KeyForTesting() const { return key_.data(); }
  void SetSuffixNonceForTesting(std::span<const uint8_t, kPacketNonceLength> value);

 private:
  void InitSodium();

  int32_t mode_ = kEncryptionNone;
  // Guarded memory: out of core dumps and swap, wiped when freed.
  GuardedBytes key_{kPacketKeyLength};
  uint32_t liteNonce_ = 0;
  uint8_t suffixNonce_[kPacketNonceLength] = {};
  // Set once the lite counter has used its last value: a nonce is never
  // reused under one key, so encryption in mode 3 stops there.
  bool liteExhausted_ = false;
};

}  // namespace corvane
