/*
 * Sends each log line to stderr or to one installed sink under one process-wide lock, escapes
 * outside text so it stays one visible line, and throttles a repeated line with an atomic counter.
 * The mutex and sink are made on first use and never destroyed, so logging still works from other
 * statics' destructors.
 */
#include "platform/foundation/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/foundation/value.h"

namespace foundation {
namespace {

std::mutex& SinkMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

LogSink& Sink() {
  static LogSink* sink = new LogSink();
  return *sink;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kVerbose:
      return "V";
    case LogLevel::kInfo:
      return "I";
    case LogLevel::kWarning:
      return "W";
    case LogLevel::kError:
      return "E";
  }
  return "?";
}

// The UTF-8 length of a character at the start of valid UTF-8 that a
// viewer would act on rather than show: the C1 controls (U+0080..U+009F),
// the line and paragraph separators (U+2028, U+2029) and the bidi controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), which break a
// line or reorder what follows. 0 for any other.
size_t InvisibleFormatLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // In valid UTF-8, C2 80..C2 9F is U+0080..U+009F and D8 9C is U+061C.
  if (text.size() >= 2 && ((byte(0) == 0xC2 && byte(1) < 0xA0) || (byte(0) == 0xD8 && byte(1) == 0x9C)))
    return 2;
  if (text.size() >= 3 && byte(0) == 0xE2) {
    // After E2 the code point is U+2000 plus low: E2 80 A8 gives 0x28 (U+2028), E2 81 A6 gives
    // (1<<6)|0x26 = 0x66 (U+2066).
    const uint32_t low = (uint32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);  // U+2000 + low
    if (low == 0x0E || low == 0x0F || (low >= 0x28 && low <= 0x2E) || (low >= 0x66 && low <= 0x69))
      return 3;
  }
  return 0;
}

}  // namespace

void Log(LogLevel level, std::string_view line) {
  // The sink runs under this lock, so sink calls never overlap, and a sink must not call Log or
  // SetLogSink.
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(level, line);
    return;
  }
  std::fprintf(stderr, "[%s] %.*s\n", LevelName(level), static_cast<int>(line.size()), line.data());
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(byte);
    out.append("\\x").push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  while (!text.empty()) {
    const size_t valid = ValidUtf8Length(text);
    for (size_t i = 0; i < valid; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The substring ends at the valid prefix, so InvisibleFormatLength never reads a byte past
      // it; other multi-byte characters are copied unchanged.
      if (const size_t length = InvisibleFormatLength(text.substr(i, valid - i))) {
        for (size_t k = 0; k < length; ++k)
          escape(text[i + k]);
        // With the loop's ++i this skips the character's other bytes, so U+2028 becomes
        // \xe2\x80\xa8.
        i += length - 1;
      } else if (c < 0x20 || c == 0x7F) {
        escape(text[i]);
      } else if (c == '\\') {
        out.append("\\\\");
      } else {
        out.push_back(text[i]);
      }
    }
    if (valid == text.size())
      break;
    // The byte where the valid prefix stops is escaped alone and scanning resumes after it, so one
    // bad byte never hides the rest.
    escape(text[valid]);
    text.remove_prefix(valid + 1);
  }
  return out;
}

void RepeatedLog::log(LogLevel level, std::string_view line) {
  // n counts this call from 1, and fetch_add gives each caller a distinct n: calls 1 to 10 log, 11
  // to 999 log nothing, call 1000 logs with "(1000 times)".
  uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 10) {
    Log(level, line);
  } else if (n % 1000 == 0) {
    Log(level, std::string(line) + " (" + std::to_string(n) + " times)");
  }
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void FatalCheck(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: fatal check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace foundation
