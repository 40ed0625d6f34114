#pragma once

#include <string>
#include <string_view>

namespace services {

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Whether `text` has the form of a hex SHA-256 (64 hex digits, either case).
bool IsSha256Hex(std::string_view text);

}  // namespace services
