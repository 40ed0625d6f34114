/*
 * Encrypts and decrypts RTP/RTCP packets in place with libsodium's secretbox, in three nonce
 * modes. Plain mode uses the unencrypted header as the nonce. Suffix mode uses a full-length
 * little-endian counter appended to the packet. Lite mode uses a 32-bit counter whose
 * kLiteNonceLength bytes are appended. GetNonceCounter and SetNonceCounter convert between these
 * counters and one NonceCounter value; together with GetKeyDigest, this lets a caller carry a
 * key's counter over to a fresh crypter.
 */
#include "native/encryption/packet_crypter.h"

#include <sodium.h>

#include <cstring>

#include "native/core/check.h"
#include "native/transport/packets.h"

namespace corvane {

const char* const kXSalsa20Poly1305 = "xsalsa20_poly1305";
const char* const kXSalsa20Poly1305Suffix = "xsalsa20_poly1305_suffix";
const char* const kXSalsa20Poly1305Lite = "xsalsa20_poly1305_lite";

// Ties the packet layout constants to libsodium's sizes, so a mismatch fails the build.
static_assert(crypto_secretbox_KEYBYTES == kPacketKeyLength);
static_assert(crypto_secretbox_NONCEBYTES == kPacketNonceLength);
static_assert(crypto_secretbox_MACBYTES == kPacketTagLength);

const char* EncryptionModeToString(int mode) {
  switch (mode) {
    case kEncryptionXSalsa20Poly1305:
      return kXSalsa20Poly1305;
    case kEncryptionXSalsa20Poly1305Suffix:
      return kXSalsa20Poly1305Suffix;
    case kEncryptionXSalsa20Poly1305Lite:
      return kXSalsa20Poly1305Lite;
    default:
      return "unknown";
  }
}

int EncryptionModeFromString(std::string_view name) {
  if (name == kXSalsa20Poly1305Lite)
    return kEncryptionXSalsa20Poly1305Lite;
  if (name == kXSalsa20Poly1305Suffix)
    return kEncryptionXSalsa20Poly1305Suffix;
  if (name == kXSalsa20Poly1305)
    return kEncryptionXSalsa20Poly1305;
  return kEncryptionNone;
}

PacketCrypter::PacketCrypter() {
  InitSodium();
}

PacketCrypter::PacketCrypter(int mode, std::span<const uint8_t, kPacketKeyLength> key)
    : mode_(mode), key_(key) {
  InitSodium();
}

PacketCrypter::PacketCrypter(const PacketCrypter& other)
    : mode_(other.mode_),
      key_(other.key_),
      liteNonce_(other.liteNonce_),
      liteExhausted_(other.liteExhausted_) {
  std::memcpy(suffixNonce_, other.suffixNonce_, kPacketNonceLength);
  InitSodium();
}

PacketCrypter& PacketCrypter::operator=(const PacketCrypter& other) {
  if (this != &other) {
    mode_ = other.mode_;
    // Overwrites the key bytes in place, so assignment allocates no new key storage.
    std::memcpy(key_.data(), other.key_.data(), kPacketKeyLength);
    liteNonce_ = other.liteNonce_;
    std::memcpy(suffixNonce_, other.suffixNonce_, kPacketNonceLength);
    liteExhausted_ = other.liteExhausted_;
  }
  return *this;
}

bool PacketCrypter::Uses(int mode, std::span<const uint8_t, kPacketKeyLength> key) const {
  // sodium_memcmp compares in constant time, so the comparison's duration does not depend on where
  // two keys differ.
  return mode_ == mode && sodium_memcmp(key_.data(), key.data(), kPacketKeyLength) == 0;
}

// The key's guarded block wipes itself.
PacketCrypter::~PacketCrypter() = default;

void PacketCrypter::InitSodium() {
  // 1 means another caller initialised it already.
  if (sodium_init() < 0)
    CORVANE_CHECK(!"Sodium init failed");
}

void PacketCrypter::GetEncryptionModes(std::vector<std::string>& modes) {
  // Names are appended in this order: lite, suffix, plain.
  modes.emplace_back(kXSalsa20Poly1305Lite);
  modes.emplace_back(kXSalsa20Poly1305Suffix);
  modes.emplace_back(kXSalsa20Poly1305);
}

// Returns the encrypted packet's total length, not only the added bytes. A 100-byte packet in
// suffix mode becomes 100 + 16 + 24 = 140.
size_t PacketCrypter::GetOverhead(size_t n) const {
  switch (mode_) {
    case kEncryptionXSalsa20Poly1305:
      return n + kPacketTagLength;
    case kEncryptionXSalsa20Poly1305Suffix:
      return n + kPacketTagLength + kPacketNonceLength;
    case kEncryptionXSalsa20Poly1305Lite:
      return n + kPacketTagLength + kLiteNonceLength;
    default:
      return n;
  }
}

KeyDigest PacketCrypter::GetKeyDigest() const {
  KeyDigest digest;
  // An unkeyed BLAKE2b hash of the key, so a key can be recognised later without keeping it.
  crypto_generichash(digest.data(), digest.size(), key_.data(), kPacketKeyLength, nullptr, 0);
  return digest;
}

NonceCounter PacketCrypter::GetNonceCounter() const {
  // Returns the larger of the two counters, so resuming from the result reuses neither mode's
  // values. Example: liteNonce_ 300 (bytes 2C 01) against a suffix counter of 7 returns the lite
  // value, since byte 1 is 1 against 0.
  NonceCounter lite;
  if (liteExhausted_) {
    lite.next[kLiteNonceLength] = 1;  // 2^32: every lite value is used
  } else {
    for (size_t i = 0; i < kLiteNonceLength; ++i)
      lite.next[i] = static_cast<uint8_t>(liteNonce_ >> (8 * i));
  }
  NonceCounter suffix;
  std::memcpy(suffix.next.data(), suffixNonce_, kPacketNonceLength);
  // Compare as little-endian numbers, most significant byte first.
  for (size_t i = kPacketNonceLength; i-- > 0;) {
    if (lite.next[i] != suffix.next[i])
      return lite.next[i] > suffix.next[i] ? lite : suffix;
  }
  // Equal counters fall through to the suffix one.
  return suffix;
}

// Both counters take the same value, and lite takes the low bytes. Any nonzero byte above them
// marks lite exhausted because the value no longer fits in 32 bits, as with the 2^32 that
// GetNonceCounter writes.
void PacketCrypter::SetNonceCounter(const NonceCounter& counter) {
  std::memcpy(suffixNonce_, counter.next.data(), kPacketNonceLength);
  liteNonce_ = 0;
  for (size_t i = 0; i < kLiteNonceLength; ++i)
    liteNonce_ |= uint32_t{counter.next[i]} << (8 * i);
  liteExhausted_ = false;
  for (size_t i = kLiteNonceLength; i < kPacketNonceLength; ++i) {
    if (counter.next[i] != 0)
      liteExhausted_ = true;
  }
}

void PacketCrypter::SetSuffixNonceForTesting(std::span<const uint8_t, kPacketNonceLength> value) {
  std::memcpy(suffixNonce_, value.data(), kPacketNonceLength);
}

bool PacketCrypter::Encrypt(uint8_t* packet, size_t* length, size_t capacity) {
  // This many leading bytes stay unencrypted and, in plain mode, also form the nonce.
  size_t h = IsRtcp(packet, *length) ? kRtcpHeaderLength : kRtpHeaderLength;
  if (mode_ < kEncryptionXSalsa20Poly1305 || mode_ > kEncryptionXSalsa20Poly1305Lite)
    return false;
  size_t total = GetOverhead(*length);
  // Checked before anything is written, so a refused packet is unchanged; a packet shorter than
  // its header is refused too.
  if (capacity < total || *length < h)
    return false;
  // Once all 2^32 lite values are used, lite encryption stays refused until SetNonceCounter resets
  // the counter.
  if (mode_ == kEncryptionXSalsa20Poly1305Lite && liteExhausted_)
    return false;

  // Zero-filled, so a header nonce or a lite counter is padded to the full nonce length with
  // zeros.
  uint8_t nonce[kPacketNonceLength] = {};
  switch (mode_) {
    case kEncryptionXSalsa20Poly1305:
      std::memcpy(nonce, packet, h);
      break;
    case kEncryptionXSalsa20Poly1305Suffix:
      std::memcpy(nonce, suffixNonce_, kPacketNonceLength);
      // Increments the counter as a little-endian number, carrying into the next byte whenever a
      // byte wraps to 0.
      for (uint8_t& byte : suffixNonce_) {
        if (++byte != 0)
          break;
      }
      break;
    case kEncryptionXSalsa20Poly1305Lite:
      nonce[0] = static_cast<uint8_t>(liteNonce_);
      nonce[1] = static_cast<uint8_t>(liteNonce_ >> 8);
      nonce[2] = static_cast<uint8_t>(liteNonce_ >> 16);
      nonce[3] = static_cast<uint8_t>(liteNonce_ >> 24);
      // UINT32_MAX is the last usable value; the increment then wraps to 0, and the exhausted flag
      // blocks any further lite packet.
      if (liteNonce_ == UINT32_MAX)
        liteExhausted_ = true;
      ++liteNonce_;
      break;
  }

  // The ciphertext grows by kPacketTagLength, which is why the appended nonce goes into the last
  // bytes of `total`.
  crypto_secretbox_easy(packet + h, packet + h, *length - h, nonce, key_.data());
  if (mode_ == kEncryptionXSalsa20Poly1305Suffix)
    std::memcpy(packet + total - kPacketNonceLength, nonce, kPacketNonceLength);
  else if (mode_ == kEncryptionXSalsa20Poly1305Lite)
    std::memcpy(packet + total - kLiteNonceLength, nonce, kLiteNonceLength);
  *length = total;
  return true;
}

bool PacketCrypter::Decrypt(uint8_t* packet, size_t* length) const {
  size_t h = GetUnencryptedHeaderLength(packet, *length);
  // A header length of 0 is treated as an unusable packet.
  if (h == 0)
    return false;
  size_t end = *length;
  const uint8_t* nonceSource;
  size_t nonceLength;
  switch (mode_) {
    case kEncryptionXSalsa20Poly1305:
      if (*length < h + kPacketTagLength)
        return false;
      nonceSource = packet;
      nonceLength = h;
      break;
    case kEncryptionXSalsa20Poly1305Suffix:
      if (*length < h + kPacketTagLength + kPacketNonceLength)
        return false;
      // The appended nonce is cut off before opening, so it is not taken as ciphertext.
      end -= kPacketNonceLength;
      nonceSource = packet + end;
      nonceLength = kPacketNonceLength;
      break;
    case kEncryptionXSalsa20Poly1305Lite:
      if (*length < h + kPacketTagLength + kLiteNonceLength)
        return false;
      end -= kLiteNonceLength;
      nonceSource = packet + end;
      nonceLength = kLiteNonceLength;
      break;
    default:
      return false;
  }
  uint8_t nonce[kPacketNonceLength] = {};
  // A short nonce (header or lite) is zero-padded exactly as Encrypt built it.
  std::memcpy(nonce, nonceSource, nonceLength);
  // libsodium checks the tag before it writes anything, so a forged packet
  // stays as it arrived.
  if (crypto_secretbox_open_easy(packet + h, packet + h, end - h, nonce, key_.data()) != 0)
    return false;
  *length = end - kPacketTagLength;
  // The length set just above drops the tag and any appended nonce: a 140-byte suffix packet gives
  // back 100 bytes.
  return true;
}

}  // namespace corvane
