#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// The audio mode the engine is created with.
enum class AudioModeType : int32_t {
  legacy = 0,
  standard = 1,
  experimental = 2,
};

// "legacy", "standard" or "experimental"; empty for any other number.
constexpr std::string_view AudioModeName(AudioModeType mode) {
  switch (mode) {
    case AudioModeType::legacy:
      return "legacy";
    case AudioModeType::standard:
      return "standard";
    case AudioModeType::experimental:
      return "experimental";
  }
  return {};
}

}  // namespace corvane
