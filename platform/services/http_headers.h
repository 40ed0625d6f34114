#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace services {

// Header fields in the order sent or received, names as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison, as header names compare.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The value of the first field named `name` (any case), or nullopt.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// Sets `name` (any case) to `value`, replacing every earlier field of that
// name in place of the first one.
void SetHeader(HttpHeaders& headers, std::string_view name, std::string value);

// A dictionary of the fields under the names as received; repeated fields
// are joined with ", " under the first spelling.
foundation::Value HeadersToValue(const HttpHeaders& headers);

// Field names are tokens; values carry no CR, LF or NUL (which would end the
// field and start another one of the sender's choosing).
bool IsValidHeaderName(std::string_view name);
bool IsValidHeaderValue(std::string_view value);

// Seconds a response may be served from a cache, from its "Cache-Control"
// field: max-age=N, unless "no-store" or "no-cache" forbid storing. nullopt
// when it may not be stored.
std::optional<long long> CacheableMaxAge(const HttpHeaders& headers);

// The comma-separated items of every field named `name` (any case), trimmed,
// in order: the directives of "Cache-Control", the names of "Vary".
std::vector<std::string> HeaderItems(const HttpHeaders& headers, std::string_view name);

}  // namespace services
