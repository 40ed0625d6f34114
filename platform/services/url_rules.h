#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace services {

// What the HTTP client accepts as an address, checked before anything is
// sent (and again for every redirect target).
struct UrlCheck {
  bool allowed = false;
  // The address as libcurl will use it (parsed and normalised once, so the
  // address checked is the address fetched).
  std::string url;
  // Why it was refused; never contains the address's query or user info.
  std::string reason;
};

// http and https only; with `plainHttpLoopbackOnly`, plain http only to
// 127.0.0.0/8, ::1 and "localhost".
UrlCheck CheckHttpUrl(std::string_view url, bool plainHttpLoopbackOnly);

// `url` parsed by libcurl (any scheme) and written back normalised, or
// nullopt when it does not parse.
std::optional<std::string> NormalizeUrl(std::string_view url);

// The address as logs and dumps show it: without a query, a fragment or
// user information ("user:password@"), which may carry tokens.
std::string UrlForLogs(std::string_view url);

// True for "localhost", an IPv4 literal in 127.0.0.0/8 or the IPv6 literal
// ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// "scheme://host:port" in lower case, the default port written out; empty
// when `url` does not parse.
std::string OriginOf(std::string_view url);

// Same scheme, host and port (both addresses already checked).
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace services
