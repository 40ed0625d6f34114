#pragma once

#include <optional>
#include <string>

namespace services {

// The advertising identifier. There is no advertising service here: it is
// the all-zero UUID (what the platform reports when tracking is limited)
// unless a test sets one. Any thread.
inline constexpr char kZeroUuid[] = "00000000-0000-0000-0000-000000000000";
std::string AdvertisingIdentifier();
void SetAdvertisingIdentifierForTesting(std::optional<std::string> identifier);

}  // namespace services
