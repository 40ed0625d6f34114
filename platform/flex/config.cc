#include "platform/flex/config.h"

#include <yoga/Yoga.h>

#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace flex {
namespace {

float gScale = 1;  // Yoga's default; main thread

int LogToPlatform(YGConfigRef, YGNodeRef, YGLogLevel level, const char* format, va_list args) {
  char buffer[512];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string line = "Yoga: ";
  line += buffer;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  foundation::LogLevel ours = foundation::LogLevel::kInfo;
  switch (level) {
    case YGLogLevelError:
    case YGLogLevelFatal: ours = foundation::LogLevel::kError; break;
    case YGLogLevelWarn: ours = foundation::LogLevel::kWarning; break;
    case YGLogLevelVerbose: ours = foundation::LogLevel::kVerbose; break;
    default: break;
  }
  foundation::Log(ours, line);
  return n;
}

}  // namespace

namespace detail {

YGConfig* SharedConfig() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // Never freed: nodes refer to it until the process ends.
  static YGConfigRef config = [] {
    // Yoga's asserts without a node log through its default configuration.
    YGConfigSetLogger(YGConfigGetDefault(), LogToPlatform);
    YGConfigRef c = YGConfigNew();
    YGConfigSetLogger(c, LogToPlatform);
    YGConfigSetPointScaleFactor(c, gScale);
    return c;
  }();
  return config;
}

}  // namespace detail

bool SetPointScaleFactor(double scale) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // Yoga asserts on a negative scale and takes 0 as "no rounding".
  if (!(scale > 0) || !(scale <= FLT_MAX) || static_cast<float>(scale) <= 0) {
    char line[96];
    std::snprintf(line, sizeof line, "flex: refusing point scale factor %g", scale);
    foundation::Log(foundation::LogLevel::kError, line);
    return false;
  }
  gScale = static_cast<float>(scale);
  YGConfigSetPointScaleFactor(detail::SharedConfig(), gScale);
  return true;
}

double PointScaleFactor() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  return gScale;
}

}  // namespace flex
