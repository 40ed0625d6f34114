/*
 * Checks PacketCrypter, which seals an RTP or RTCP datagram in place with libsodium's secretbox
 * and leaves its header in the clear, under three modes that differ in where the 24-byte nonce
 * comes from and what trails the box. Helpers build fixed packets, seal into a buffer sized by
 * GetOverhead and open exact-length heap copies. Expected rebuilds the wire bytes straight from
 * crypto_secretbox_easy, so the known-answer checks do not rest on the crypter's own Decrypt. The
 * counting modes keep a nonce counter per instance, so any check on nonces depends on how many
 * Seal calls came before it on the same crypter.
 */
#include "native/encryption/packet_crypter.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <array>
#include <memory>
#include <new>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, kPacketKeyLength>;

// The three modes that encrypt; loops over these leave out the default mode, which refuses both
// directions.
constexpr int kModes[] = {kEncryptionXSalsa20Poly1305, kEncryptionXSalsa20Poly1305Suffix,
                          kEncryptionXSalsa20Poly1305Lite};

// Byte i is seed + 7 * i, cut to eight bits, so seed 9 gives 9, 16, 23, and so on; different seeds
// give different keys, which the wrong-key checks rely on.
Key MakeKey(uint8_t seed) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// A header followed by `payload` bytes of `fill`.
template <size_t N>
Bytes Packet(const std::array<uint8_t, N>& header, size_t payload, uint8_t fill) {
  // The vector starts as N + payload copies of fill, and then its first N bytes are overwritten
  // with the header.
  Bytes packet(N + payload, fill);
  std::copy(header.begin(), header.end(), packet.begin());
  return packet;
}

Bytes Rtp(size_t payload, uint8_t fill = 0x42) {
  // First byte 0x80 is RTP version 2 with no padding, extension or CSRCs, so the whole 12-byte
  // fixed header is the clear part.
  return Packet<12>({0x80, 0x78, 0x00, 0x01, 0, 0, 0x03, 0xC0, 0x11, 0x22, 0x33, 0x44}, payload, fill);
}

Bytes Rtcp(size_t payload) {
  // Second byte 0xC8 is 200, inside the RTCP type range, so the crypter keeps 8 bytes in the
  // clear.
  return Packet<8>({0x80, 0xC8, 0x00, 0x06, 0x55, 0x66, 0x77, 0x88}, payload, 0x24);
}

// Bytes after the box: the suffix mode carries the whole nonce and the lite mode its short
// counter, while the first mode adds nothing because its nonce is the header itself.
size_t Trailer(int mode) {
  return mode == kEncryptionXSalsa20Poly1305Suffix  ? kPacketNonceLength
         : mode == kEncryptionXSalsa20Poly1305Lite ? kLiteNonceLength
                                                    : 0;
}

// Encrypts into a buffer of exactly the encrypted length.
Bytes Seal(PacketCrypter& crypter, const Bytes& plain) {
  // GetOverhead returns the whole sealed length rather than just the added bytes, so the buffer's
  // size is both the capacity passed in and the length expected back.
  Bytes buffer = plain;
  buffer.resize(crypter.GetOverhead(plain.size()));
  size_t length = plain.size();
  EXPECT_TRUE(crypter.Encrypt(buffer.data(), &length, buffer.size()));
  EXPECT_EQ(length, buffer.size());
  return buffer;
}

// Decrypts a heap copy of exactly the datagram's length; a failure must leave
// the bytes and the length untouched.
bool Open(const PacketCrypter& crypter, const Bytes& sealed, Bytes* plain) {
  // Only the datagram's bytes are allocated, so a Decrypt that read or wrote past the length would
  // leave the buffer.
  auto copy = std::make_unique<uint8_t[]>(sealed.size());
  std::copy(sealed.begin(), sealed.end(), copy.get());
  size_t length = sealed.size();
  bool ok = crypter.Decrypt(copy.get(), &length);
  if (!ok) {
    EXPECT_EQ(length, sealed.size());
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), copy.get())) << "changed on failure";
    return false;
  }
  plain->assign(copy.get(), copy.get() + length);
  return true;
}

// What the wire must carry: clear header, libsodium's box of the rest under
// the given nonce, then the trailer.
Bytes Expected(const Key& key, const Bytes& plain, size_t h, const uint8_t (&nonce)[24],
               size_t trailer) {
  // Expected builds the output from the header, then the box and then the first trailer bytes of
  // the nonce, in that order; the box is kPacketTagLength bytes longer than what it seals.
  Bytes out(plain.begin(), plain.begin() + h);
  Bytes box(plain.size() - h + kPacketTagLength);
  crypto_secretbox_easy(box.data(), plain.data() + h, plain.size() - h, nonce, key.data());
  out.insert(out.end(), box.begin(), box.end());
  out.insert(out.end(), nonce, nonce + trailer);
  return out;
}

TEST(PacketCrypterTest, ModeNames) {
  // Numbers outside 1 to 3, on either side, come back as "unknown".
  EXPECT_STREQ(EncryptionModeToString(0), "unknown");
  EXPECT_STREQ(EncryptionModeToString(1), "xsalsa20_poly1305");
  EXPECT_STREQ(EncryptionModeToString(2), "xsalsa20_poly1305_suffix");
  EXPECT_STREQ(EncryptionModeToString(3), "xsalsa20_poly1305_lite");
  EXPECT_STREQ(EncryptionModeToString(4), "unknown");

  struct Case {
    std::string name;
    int mode;
  };
  // Only an exact, full-length match counts: a trailing space, a prefix, an extra letter and an
  // embedded NUL, before or after the name, all give 0, as does the empty string.
  const Case cases[] = {
      {"xsalsa20_poly1305", 1},
      {"xsalsa20_poly1305_suffix", 2},
      {"xsalsa20_poly1305_lite", 3},
      {"xsalsa20_poly1305_", 0},
      {"xsalsa20_poly1305_lite ", 0},
      {"xsalsa20_poly1305_litex", 0},
      {"xsalsa20_poly130", 0},
      {std::string("xsalsa20_poly1305\0_lite", 23), 0},
      {std::string("xsalsa20_poly1305_lite\0", 23), 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncryptionModeFromString(c.name), c.mode) << c.name.size();

  std::vector<std::string> modes;
  // The modes are expected from lite to plain, in that fixed order.
  PacketCrypter().GetEncryptionModes(modes);
  EXPECT_EQ(modes, (std::vector<std::string>{"xsalsa20_poly1305_lite", "xsalsa20_poly1305_suffix",
                                             "xsalsa20_poly1305"}));
}

// For 100 bytes: no mode adds nothing, the first mode adds the 16-byte tag (116), suffix adds the
// tag and a 24-byte nonce (140) and lite the tag and a 4-byte counter (120).
TEST(PacketCrypterTest, Overhead) {
  Key key = MakeKey(1);
  EXPECT_EQ(PacketCrypter().GetOverhead(100), 100u);
  EXPECT_EQ(PacketCrypter(1, key).GetOverhead(100), 116u);
  EXPECT_EQ(PacketCrypter(2, key).GetOverhead(100), 140u);
  EXPECT_EQ(PacketCrypter(3, key).GetOverhead(100), 120u);
}

TEST(PacketCrypterTest, KnownAnswerPerModeAndPacketType) {
  Key key = MakeKey(9);
  for (int mode : kModes) {
    for (bool rtcp : {false, true}) {
      SCOPED_TRACE(std::string(EncryptionModeToString(mode)) + (rtcp ? " rtcp" : " rtp"));
      size_t h = rtcp ? 8 : 12;
      // The crypter is made once per mode and packet type, so the two passes of the loop below see
      // the counter at 0 and then at 1.
      PacketCrypter crypter(mode, key);
      for (int sequence = 0; sequence < 2; ++sequence) {
        Bytes plain = rtcp ? Rtcp(20) : Rtp(33);
        uint8_t nonce[24] = {};
        // In the first mode the nonce is the clear header copied in and padded with zeros: 12
        // bytes for RTP and 8 for RTCP.
        if (mode == kEncryptionXSalsa20Poly1305)
          std::copy(plain.begin(), plain.begin() + h, nonce);
        else
          nonce[0] = static_cast<uint8_t>(sequence);  // counters start at 0
        EXPECT_EQ(Seal(crypter, plain), Expected(key, plain, h, nonce, Trailer(mode)));
      }
    }
  }
}

// The receiver is a fresh crypter, so each mode must carry everything the receiver needs in the
// datagram; starting the sender's lite counter at 77 shows the receiver reads the nonce from the
// trailer instead of counting along.
TEST(PacketCrypterTest, RoundTripsAcrossCrypters) {
  Key key = MakeKey(3);
  for (int mode : kModes) {
    for (size_t payload : {0, 1, 160, 1200}) {
      SCOPED_TRACE(std::string(EncryptionModeToString(mode)) + " " + std::to_string(payload));
      PacketCrypter sender(mode, key);
      sender.SetLiteNonceForTesting(77);
      // The fill byte is the payload size cut to eight bits, so each payload has different
      // content.
      Bytes plain = Rtp(payload, static_cast<uint8_t>(payload));
      Bytes sealed = Seal(sender, plain);
      EXPECT_EQ(sealed.size(), sender.GetOverhead(plain.size()));
      Bytes opened;
      ASSERT_TRUE(Open(PacketCrypter(mode, key), sealed, &opened));
      EXPECT_EQ(opened, plain);
    }
  }
}

// An empty payload still yields a full box: for RTP 12 + 16 = 28, 28 + 24 = 52 and 28 + 4 = 32,
// and for RTCP 8 + 16 = 24, 48 and 28; one byte less must not open.
TEST(PacketCrypterTest, HeaderOnlyPacketsAreTheMinimum) {
  Key key = MakeKey(4);
  struct Case {
    int mode;
    bool rtcp;
    size_t minimum;
  };
  const Case cases[] = {{1, false, 28}, {2, false, 52}, {3, false, 32},
                        {1, true, 24},  {2, true, 48},  {3, true, 28}};
  for (const Case& c : cases) {
    // The trace label is mode times ten plus one for RTCP, so 31 means lite RTCP.
    SCOPED_TRACE(c.mode * 10 + c.rtcp);
    PacketCrypter crypter(c.mode, key);
    Bytes plain = c.rtcp ? Rtcp(0) : Rtp(0);
    Bytes sealed = Seal(crypter, plain);
    ASSERT_EQ(sealed.size(), c.minimum);
    Bytes opened;
    ASSERT_TRUE(Open(crypter, sealed, &opened));
    EXPECT_EQ(opened, plain);
    EXPECT_FALSE(Open(crypter, Bytes(sealed.begin(), sealed.end() - 1), &opened));
  }
}

TEST(PacketCrypterTest, RefusedEncryptionChangesNothing) {
  Key key = MakeKey(5);
  for (int mode : kModes) {
    SCOPED_TRACE(mode);
    PacketCrypter crypter(mode, key);
    Bytes plain = Rtp(10);
    Bytes buffer = plain;
    buffer.resize(crypter.GetOverhead(plain.size()));
    Bytes before = buffer;
    size_t length = plain.size();
    // A capacity one byte short of the sealed length is refused, and neither length nor buffer
    // changes.
    EXPECT_FALSE(crypter.Encrypt(buffer.data(), &length, buffer.size() - 1));
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(buffer, before);

    // Shorter than the clear header.
    Bytes tiny = {0x80, 0x78, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    tiny.resize(64);
    length = 11;
    // Eleven bytes are less than the 12-byte clear header, so this is refused even with room to
    // spare.
    EXPECT_FALSE(crypter.Encrypt(tiny.data(), &length, tiny.size()));
    EXPECT_EQ(length, 11u);

    // No counter moved: the next packet still uses value 0.
    uint8_t nonce[24] = {};
    if (mode == kEncryptionXSalsa20Poly1305)
      std::copy(plain.begin(), plain.begin() + 12, nonce);
    // Two refusals in a row leave the counter at 0, so this seal matches the known answer for the
    // first value.
    EXPECT_EQ(Seal(crypter, plain), Expected(key, plain, 12, nonce, Trailer(mode)));
  }

  // A default crypter has no mode: it encrypts nothing and opens nothing, and Open checks that the
  // refused datagram is left as it was.
  PacketCrypter none;
  Bytes buffer = Rtp(10);
  buffer.resize(100);
  size_t length = 22;
  EXPECT_FALSE(none.Encrypt(buffer.data(), &length, buffer.size()));
  Bytes opened;
  EXPECT_FALSE(Open(none, Rtp(60), &opened));
}

TEST(PacketCrypterTest, CounterTrailersAndWrap) {
  Key key = MakeKey(6);
  {
    PacketCrypter lite(kEncryptionXSalsa20Poly1305Lite, key);
    for (uint8_t i = 0; i < 3; ++i) {
      Bytes sealed = Seal(lite, Rtp(5));
      // The lite counter goes out as the last four bytes, lowest byte first: 0, then 1, then 2.
      EXPECT_EQ(Bytes(sealed.end() - 4, sealed.end()), (Bytes{i, 0, 0, 0}));
    }
  }
  {
    // The last counter value is used once; after it the crypter refuses
    // rather than reuse nonce 0 under the same key.
    PacketCrypter lite(kEncryptionXSalsa20Poly1305Lite, key);
    lite.SetLiteNonceForTesting(0xFFFFFFFF);
    Bytes sealed = Seal(lite, Rtp(5));
    EXPECT_EQ(Bytes(sealed.end() - 4, sealed.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    Bytes buffer = Rtp(5);
    buffer.resize(64);
    Bytes before = buffer;
    size_t length = 17;
    EXPECT_FALSE(lite.Encrypt(buffer.data(), &length, buffer.size()));
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(buffer, before);
    // A copy of a spent crypter refuses as well, so the spent state travels with it.
    PacketCrypter copy(lite);
    EXPECT_FALSE(copy.Encrypt(buffer.data(), &length, buffer.size()));
  }
  {
    // The suffix nonce is a 24-byte little-endian counter that starts at zero.
    PacketCrypter suffix(kEncryptionXSalsa20Poly1305Suffix, key);
    Bytes first = Seal(suffix, Rtp(5));
    Bytes second = Seal(suffix, Rtp(5));
    Bytes one(24, 0);
    one[0] = 1;
    EXPECT_EQ(Bytes(first.end() - 24, first.end()), Bytes(24, 0));
    EXPECT_EQ(Bytes(second.end() - 24, second.end()), one);

    // Starting at 0xFFFF, one seal uses it and the next uses 0x10000, so the carry moves into byte
    // 2.
    std::array<uint8_t, 24> carry = {0xFF, 0xFF};
    suffix.SetSuffixNonceForTesting(carry);
    Seal(suffix, Rtp(5));
    Bytes carried = Seal(suffix, Rtp(5));
    Bytes expected(24, 0);
    expected[2] = 1;
    EXPECT_EQ(Bytes(carried.end() - 24, carried.end()), expected);

    // With every byte at 0xFF the value is used once and the next nonce is all zeros; unlike lite,
    // this mode keeps going after it wraps.
    std::array<uint8_t, 24> full;
    full.fill(0xFF);
    suffix.SetSuffixNonceForTesting(full);
    Seal(suffix, Rtp(5));
    Bytes wrapped = Seal(suffix, Rtp(5));
    EXPECT_EQ(Bytes(wrapped.end() - 24, wrapped.end()), Bytes(24, 0));
  }
}

// The counter handed from one crypter to the next: the larger of the two
// counters, and a lite counter that ran out stays spent.
TEST(PacketCrypterTest, NonceCounterCarriesOverBetweenCrypters) {
  Key key = MakeKey(8);
  PacketCrypter lite(kEncryptionXSalsa20Poly1305Lite, key);
  // Three lite seals use 0, 1 and 2, so the counter read after them is 3.
  for (int i = 0; i < 3; ++i) Seal(lite, Rtp(5));
  PacketCrypter suffix(kEncryptionXSalsa20Poly1305Suffix, key);
  suffix.SetNonceCounter(lite.GetNonceCounter());
  Bytes sealed = Seal(suffix, Rtp(5));
  Bytes three(24, 0);
  three[0] = 3;
  EXPECT_EQ(Bytes(sealed.end() - 24, sealed.end()), three);

  PacketCrypter back(kEncryptionXSalsa20Poly1305Lite, key);
  // The suffix crypter used 3, so the lite crypter taking its counter starts at 4.
  back.SetNonceCounter(suffix.GetNonceCounter());
  sealed = Seal(back, Rtp(5));
  EXPECT_EQ(Bytes(sealed.end() - 4, sealed.end()), (Bytes{4, 0, 0, 0}));

  PacketCrypter spent(kEncryptionXSalsa20Poly1305Lite, key);
  // Once 0xFFFFFFFF is used, the counter handed on is past the lite range: a lite crypter given it
  // refuses, and a suffix crypter given it uses 2^32, a 1 in byte 4.
  spent.SetLiteNonceForTesting(0xFFFFFFFF);
  Seal(spent, Rtp(5));
  PacketCrypter after(kEncryptionXSalsa20Poly1305Lite, key);
  after.SetNonceCounter(spent.GetNonceCounter());
  Bytes buffer = Rtp(5);
  buffer.resize(64);
  size_t length = 17;
  EXPECT_FALSE(after.Encrypt(buffer.data(), &length, buffer.size()));
  // The suffix counter goes on past the lite range.
  PacketCrypter wide(kEncryptionXSalsa20Poly1305Suffix, key);
  wide.SetNonceCounter(spent.GetNonceCounter());
  sealed = Seal(wide, Rtp(5));
  Bytes twoTo32(24, 0);
  twoTo32[4] = 1;
  EXPECT_EQ(Bytes(sealed.end() - 24, sealed.end()), twoTo32);

  // The key digest depends on the key alone, whichever crypter it is read from.
  EXPECT_EQ(lite.GetKeyDigest(), back.GetKeyDigest());
  EXPECT_NE(lite.GetKeyDigest(), PacketCrypter(kEncryptionXSalsa20Poly1305Lite, MakeKey(9)).GetKeyDigest());
}

TEST(PacketCrypterTest, TamperingFailsAndLeavesThePacket) {
  Key key = MakeKey(7);
  Key otherKey = MakeKey(8);
  for (int mode : kModes) {
    SCOPED_TRACE(mode);
    PacketCrypter crypter(mode, key);
    Bytes sealed = Seal(crypter, Rtp(6));
    Bytes opened;
    // A crypter with another key must fail and, through Open, leave the datagram unchanged.
    EXPECT_FALSE(Open(PacketCrypter(mode, otherKey), sealed, &opened));
    // The flips start at 12, after the clear RTP header, and so cover every byte of box and
    // trailer.
    for (size_t i = 12; i < sealed.size(); ++i) {
      Bytes flipped = sealed;
      flipped[i] ^= 0x01;
      EXPECT_FALSE(Open(crypter, flipped, &opened)) << "byte " << i;
    }
    // The header is the nonce in mode 1; in the counting modes it is not
    // authenticated and a changed header comes through.
    Bytes header = sealed;
    // Byte 3 is in the sequence number field of the clear header.
    header[3] ^= 0x01;
    if (mode == kEncryptionXSalsa20Poly1305) {
      EXPECT_FALSE(Open(crypter, header, &opened));
    } else {
      ASSERT_TRUE(Open(crypter, header, &opened));
      Bytes expected = Rtp(6);
      expected[3] ^= 0x01;
      EXPECT_EQ(opened, expected);
    }
  }
}

TEST(PacketCrypterTest, DecryptRefusesOtherDatagrams) {
  PacketCrypter crypter(kEncryptionXSalsa20Poly1305, MakeKey(1));
  // Shaped like a 74-byte IP discovery response, with type 2 and length 70; the three-byte
  // datagram is too short for any clear header.
  Bytes discovery(74, 0);
  discovery[1] = 2;
  discovery[3] = 70;
  Bytes opened;
  EXPECT_FALSE(Open(crypter, discovery, &opened));
  EXPECT_FALSE(Open(crypter, Bytes{0x80, 0xC8, 1}, &opened));
}

// The VmFlags of the mapping holding `address`, from /proc/self/smaps.
std::string VmFlagsOf(const void* address) {
  // The file lists each mapping as a range line followed by field lines, and the first VmFlags
  // line after the range holding the address is returned; the empty string means none was found.
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    // Range lines start with two hex numbers and have their first colon, if any, after the first
    // space, which tells them from field lines such as "Size:"; each range line resets whether the
    // target is inside.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = target >= from && target < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// The key lives in guarded memory, out of core dumps ("dd"), in every copy,
// and not in the object itself.
TEST(PacketCrypterTest, KeyIsKeptOutOfCoreDumps) {
  Key key = MakeKey(0x31);
  auto crypter = std::make_unique<PacketCrypter>(kEncryptionXSalsa20Poly1305, key);
  PacketCrypter copy(*crypter);
  PacketCrypter assigned;
  assigned = copy;
  // Each of the original, a copy and an assignment is checked for the same three things.
  for (const PacketCrypter* c : {crypter.get(), &copy, &assigned}) {
    const auto* object = reinterpret_cast<const uint8_t*>(c);
    // Searching the object's raw bytes for the key must come up empty, so the key is kept outside
    // the object.
    EXPECT_EQ(std::search(object, object + sizeof(PacketCrypter), key.begin(), key.end()),
              object + sizeof(PacketCrypter));
    EXPECT_TRUE(std::equal(key.begin(), key.end(), c->KeyForTesting()));
    std::string flags = VmFlagsOf(c->KeyForTesting());
    // A space is added so " dd " also matches when dd is the last flag on the line.
    EXPECT_NE((flags + " ").find(" dd "), std::string::npos) << flags;
  }
  // Once the original is destroyed, the copy must still match the key, so it does not depend on
  // the original's memory.
  crypter.reset();
  EXPECT_TRUE(copy.Uses(kEncryptionXSalsa20Poly1305, key));
}

}  // namespace
}  // namespace corvane
