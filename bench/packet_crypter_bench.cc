// PacketCrypter against raw in-place libsodium secret box calls with the same
// nonce handling, in one run; prints crypter / raw for every case.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "native/encryption/packet_crypter.h"

namespace {

using corvane::PacketCrypter;

// Bytes at the front of each packet that stay in the clear; for mode 1 they are also the nonce.
constexpr size_t kHeader = 12;

// The same fixed key every run, with byte i set to (i * 13 + 1) mod 256; for example, byte 20 is
// 261 mod 256 = 5.
std::array<uint8_t, 32> Key() {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i * 13 + 1);
  return key;
}

std::vector<uint8_t> Plain(size_t payload) {
  // Made at its full size: GCC 12 takes a vector grown from the header for
  // a read past its end (-Wstringop-overread, a false positive).
  static constexpr uint8_t kRtpHeader[] = {0x80, 0x78, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  static_assert(sizeof(kRtpHeader) == kHeader);
  // Payload bytes are all 0x5A, so a payload of 160 gives a 172-byte packet.
  std::vector<uint8_t> packet(kHeader + payload, 0x5A);
  std::copy(std::begin(kRtpHeader), std::end(kRtpHeader), packet.begin());
  return packet;
}

// Bytes that modes 2 and 3 append after the sealed data to carry their nonce; mode 1 appends none.
size_t Trailer(int mode) {
  return mode == 2 ? 24 : mode == 3 ? 4 : 0;
}

// The nonce work each mode does around the raw call.
struct RawNonce {
  int mode;
  // Mode 3's counter, copied into the nonce in host byte order.
  uint32_t lite = 0;
  // Mode 2's 24-byte counter, kept across calls.
  uint8_t suffix[24] = {};

  void Make(const uint8_t* packet, uint8_t (&nonce)[24]) {
    // Zeroing first means mode 3 leaves nonce bytes 4 to 23 at zero and mode 1 leaves bytes 12 to
    // 23 at zero.
    std::memset(nonce, 0, sizeof(nonce));
    if (mode == 1) {
      std::memcpy(nonce, packet, kHeader);
    } else if (mode == 2) {
      std::memcpy(nonce, suffix, 24);
      // Steps the counter as a little-endian number: a byte that wraps to 0 carries into the next,
      // so {255, 0, ...} becomes {0, 1, ...}.
      for (uint8_t& byte : suffix) {
        if (++byte != 0)
          break;
      }
    } else {
      std::memcpy(nonce, &lite, 4);
      ++lite;
    }
  }
};

void BM_CrypterEncrypt(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  auto plain = Plain(static_cast<size_t>(state.range(1)));
  PacketCrypter crypter(mode, Key());
  // Capacity comes from the crypter itself, so the raw side must size its buffer to match by hand.
  std::vector<uint8_t> buffer(crypter.GetOverhead(plain.size()));
  for (auto _ : state) {
    // Encryption works in place, so each iteration restores the plain packet before sealing it
    // again.
    std::memcpy(buffer.data(), plain.data(), plain.size());
    size_t length = plain.size();
    benchmark::DoNotOptimize(crypter.Encrypt(buffer.data(), &length, buffer.size()));
    benchmark::ClobberMemory();
  }
}

void BM_RawEncrypt(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  auto plain = Plain(static_cast<size_t>(state.range(1)));
  auto key = Key();
  RawNonce nonces{mode};
  // Header plus payload, plus the 16-byte secret box tag, plus the trailer; mode 2 with a 160-byte
  // payload gives 172 + 16 + 24 = 212.
  size_t total = plain.size() + 16 + Trailer(mode);
  std::vector<uint8_t> buffer(total);
  for (auto _ : state) {
    std::memcpy(buffer.data(), plain.data(), plain.size());
    uint8_t nonce[24];
    nonces.Make(buffer.data(), nonce);
    // Only the bytes after the header are sealed in place, and the output is 16 bytes longer than
    // the input.
    benchmark::DoNotOptimize(crypto_secretbox_easy(buffer.data() + kHeader, buffer.data() + kHeader,
                                                   plain.size() - kHeader, nonce, key.data()));
    // Writes the nonce into the last Trailer(mode) bytes; in mode 1 this copies nothing.
    std::memcpy(buffer.data() + total - Trailer(mode), nonce, Trailer(mode));
    benchmark::ClobberMemory();
  }
}

void BM_CrypterDecrypt(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  auto plain = Plain(static_cast<size_t>(state.range(1)));
  PacketCrypter crypter(mode, Key());
  std::vector<uint8_t> sealed(crypter.GetOverhead(plain.size()));
  std::memcpy(sealed.data(), plain.data(), plain.size());
  size_t sealedLength = plain.size();
  // Sealed once, outside the timed loop, so only decryption is measured.
  crypter.Encrypt(sealed.data(), &sealedLength, sealed.size());
  std::vector<uint8_t> buffer(sealed.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    size_t length = sealed.size();
    // A failure marks the case as an error, and the reporter then leaves it out of the ratios.
    if (!crypter.Decrypt(buffer.data(), &length))
      state.SkipWithError("decrypt failed");
    benchmark::ClobberMemory();
  }
}

void BM_RawDecrypt(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  auto plain = Plain(static_cast<size_t>(state.range(1)));
  auto key = Key();
  // The crypter produces the sealed packet, so a raw open that succeeds also shows that both sides
  // agree on the layout.
  PacketCrypter crypter(mode, key);
  std::vector<uint8_t> sealed(crypter.GetOverhead(plain.size()));
  std::memcpy(sealed.data(), plain.data(), plain.size());
  size_t sealedLength = plain.size();
  crypter.Encrypt(sealed.data(), &sealedLength, sealed.size());
  size_t trailer = Trailer(mode);
  // The sealed data ends where the trailer begins, so end - kHeader covers ciphertext plus tag.
  size_t end = sealed.size() - trailer;
  std::vector<uint8_t> buffer(sealed.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    // In modes 2 and 3, the trailer fills the front of the nonce and the rest stays zero, matching
    // what Make wrote.
    uint8_t nonce[24] = {};
    if (mode == 1)
      std::memcpy(nonce, buffer.data(), kHeader);
    else
      std::memcpy(nonce, buffer.data() + end, trailer);
    if (crypto_secretbox_open_easy(buffer.data() + kHeader, buffer.data() + kHeader, end - kHeader,
                                   nonce, key.data()) != 0)
      state.SkipWithError("decrypt failed");
    benchmark::ClobberMemory();
  }
}

// Nine cases: each mode with payloads of 3, 160 and 1200 bytes, named as in BM_RawEncrypt/2/160.
void Cases(benchmark::internal::Benchmark* b) {
  for (int mode : {1, 2, 3}) {
    for (int size : {3, 160, 1200})
      b->Args({mode, size});
  }
}

BENCHMARK(BM_CrypterEncrypt)->Apply(Cases);
BENCHMARK(BM_RawEncrypt)->Apply(Cases);
BENCHMARK(BM_CrypterDecrypt)->Apply(Cases);
BENCHMARK(BM_RawDecrypt)->Apply(Cases);

}  // namespace

// The crypter may cost at most 5 % over the raw call in every mode and size.
int main(int argc, char** argv) {
  std::vector<corvane::bench::RatioPair> pairs;
  for (const char* direction : {"Encrypt", "Decrypt"}) {
    for (int mode : {1, 2, 3}) {
      for (int size : {3, 160, 1200}) {
        // Rebuilds the names that Cases gives each benchmark, so that every crypter case pairs
        // with its raw twin.
        const std::string args = "/" + std::to_string(mode) + "/" + std::to_string(size);
        pairs.push_back({std::string("BM_Crypter") + direction + args, std::string("BM_Raw") + direction + args,
                         corvane::bench::AtMost(1.05)});
      }
    }
  }
  return corvane::bench::RunWithRatios(argc, argv, pairs);
}
