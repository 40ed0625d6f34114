#include "platform/foundation/log.h"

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

}  // namespace

void Log(LogLevel level, std::string_view line) {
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
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080..U+009F, the C1 controls.
        escape(text[i]);
        escape(text[++i]);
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
    escape(text[valid]);
    text.remove_prefix(valid + 1);
  }
  return out;
}

void RepeatedLog::log(LogLevel level, std::string_view line) {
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
