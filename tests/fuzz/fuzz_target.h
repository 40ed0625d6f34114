// One entry per door from outside. The same entry runs under libFuzzer (the
// fuzz build, CORVANE_LIBFUZZER) and in the ordinary test build, where the
// replay program feeds it every seed and every input a fuzzer once found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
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

// The input libFuzzer runs now.
struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
inline Input& CurrentInput() {
  static Input input;
  return input;
}

// A property on the wall clock (how long a picture may stand still, a rate
// held over a window) that a loaded machine can miss by itself, many fuzzers
// at once: aborts as a broken one does, and under libFuzzer also leaves the
// input as missed-in-time-<pid>-<n> in the working folder, so that
// scripts/fuzz runs it again alone before it counts, as it does time-outs.
[[noreturn]] inline void MissedInTime(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz property missed in time: %s\n", file, line, what);
#ifdef CORVANE_LIBFUZZER
  static int missed = 0;
  char name[64];
  std::snprintf(name, sizeof(name), "missed-in-time-%d-%d", static_cast<int>(getpid()), missed++);
  if (std::FILE* out = std::fopen(name, "wb")) {
    if (CurrentInput().size > 0)
      std::fwrite(CurrentInput().data, 1, CurrentInput().size, out);
    std::fclose(out);
  }
#endif
  std::abort();
}

}  // namespace corvane::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::corvane::fuzz::Fail(#condition, __FILE__, __LINE__))
#define FUZZ_CHECK_IN_TIME(condition) \
  ((condition) ? (void)0 : ::corvane::fuzz::MissedInTime(#condition, __FILE__, __LINE__))

#ifdef CORVANE_LIBFUZZER
#define CORVANE_FUZZ_TARGET(name)                                          \
  static void FuzzEntry_##name(const uint8_t* data, size_t size);          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    ::corvane::fuzz::CurrentInput() = {data, size};                        \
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
