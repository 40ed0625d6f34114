#pragma once

#include <cstddef>
#include <vector>

#include "native/encryption/packet_crypter.h"

namespace corvane {

// Where the nonce counters of the last keys a connection sent under stopped,
// known by a digest of each key (never the key), so a key that comes back
// continues its counter: restarting it would send two packets under one key
// and nonce. Not thread-safe; the owner serialises calls.
class NonceMemory {
 public:
  static constexpr size_t kCapacity = 16;

  // Records where the crypter's counter stands; a crypter in mode none has
  // no key to remember.
  void Remember(const PacketCrypter& crypter);
  // Moves a fresh crypter's counter on to where its key stopped. An unknown
  // key starts at 0 unless keys were forgotten to keep the bound: it may be
  // one of those, so it starts at a random point far from 0 instead.
  void Resume(PacketCrypter& crypter);

 private:
  struct Entry {
    KeyDigest digest;
    NonceCounter counter;
  };

  Entry* Find(const KeyDigest& digest);

  std::vector<Entry> entries_;  // least recently used first
  bool forgotten_ = false;
};

}  // namespace corvane
