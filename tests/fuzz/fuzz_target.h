// One entry per door from outside. The same entry runs under libFuzzer (the
// fuzz build, CORVANE_LIBFUZZER) and in the ordinary test build, where the
// replay program feeds it every seed and every input a fuzzer once found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvane::fuzz {

using Entry = void (*)(const uint8_t* data, size_t size);

struct Target {
  const char* name;
  Entry entry;
};

// Every target linked into this program, in registration order.
inline std::vector<Target>& Targets() {
  static std::vector<Target> targets;
  return targets;
}

struct Registration {
  Registration(const char* name, Entry entry) { Targets().push_back({name, entry}); }
};

// A broken property is a finding: abort, so libFuzzer keeps the input and
// the replay program fails.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace corvane::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::corvane::fuzz::Fail(#condition, __FILE__, __LINE__))

#ifdef CORVANE_LIBFUZZER
#define CORVANE_FUZZ_TARGET(name)                                          \
  static void FuzzEntry_##name(const uint8_t* data, size_t size);          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    FuzzEntry_##name(data, size);                                          \
    return 0;                                                              \
  }                                                                        \
  static void FuzzEntry_##name(const uint8_t* data, size_t size)
#else
#define CORVANE_FUZZ_TARGET(name)                                          \
  static void FuzzEntry_##name(const uint8_t* data, size_t size);          \
  static const ::corvane::fuzz::Registration fuzz_registration_##name(     \
      #name, FuzzEntry_##name);                                            \
  static void FuzzEntry_##name(const uint8_t* data, size_t size)
#endif
