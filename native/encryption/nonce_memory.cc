#include "native/encryption/nonce_memory.h"

#include <sodium.h>

#include <algorithm>

namespace corvane {
namespace {

bool Less(const NonceCounter& a, const NonceCounter& b) {
  // Little-endian numbers: compare from the most significant byte.
  return std::lexicographical_compare(a.next.rbegin(), a.next.rend(), b.next.rbegin(),
                                      b.next.rend());
}

}  // namespace

NonceMemory::Entry* NonceMemory::Find(const KeyDigest& digest) {
  for (Entry& entry : entries_) {
    if (sodium_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0)
      return &entry;
  }
  return nullptr;
}

void NonceMemory::Remember(const PacketCrypter& crypter) {
  if (crypter.mode() == kEncryptionNone)
    return;
  KeyDigest digest = crypter.GetKeyDigest();
  NonceCounter counter = crypter.GetNonceCounter();
  if (Entry* entry = Find(digest)) {
    Entry kept = *entry;
    if (Less(kept.counter, counter))
      kept.counter = counter;
    entries_.erase(entries_.begin() + (entry - entries_.data()));
    entries_.push_back(kept);
    return;
  }
  if (entries_.size() == kCapacity) {
    entries_.erase(entries_.begin());
    forgotten_ = true;
  }
  entries_.push_back({digest, counter});
}

void NonceMemory::Resume(PacketCrypter& crypter) {
  if (crypter.mode() == kEncryptionNone)
    return;
  if (Entry* entry = Find(crypter.GetKeyDigest())) {
    crypter.SetNonceCounter(entry->counter);
    return;
  }
  if (!forgotten_)
    return;
  // A forgotten key's counter is unknown. The lite counter has only 32 bits:
  // start in [2^31, 2^31 + 2^30), far above a counter that began at 0 and
  // with 2^30 values left before lite mode runs out. A collision needs an
  // earlier run of this key of that length, or two random starts closer than
  // the packets sent after them.
  uint32_t start = (uint32_t{1} << 31) + randombytes_uniform(uint32_t{1} << 30);
  NonceCounter counter;
  for (size_t i = 0; i < 4; ++i)
    counter.next[i] = static_cast<uint8_t>(start >> (8 * i));
  crypter.SetNonceCounter(counter);
}

}  // namespace corvane
