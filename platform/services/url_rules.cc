/*
 * Checks and reshapes addresses for the HTTP client using libcurl's URL parser. Each libcurl-based
 * function parses the text into a CURLU handle owned through UrlDeleter. It reads parts back
 * through CurlText or Part, so libcurl's strings are freed on every return path, and it answers
 * from those parsed parts rather than the raw text. CheckHttpUrl either refuses or hands back the
 * normalised address. OriginOf builds the scheme-host-port key that SameOrigin compares.
 * UrlForLogs works on plain text only.
 */
#include "platform/services/url_rules.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "platform/services/http_headers.h"

namespace services {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

UrlCheck Refuse(std::string reason) {
  UrlCheck check;
  check.reason = std::move(reason);
  return check;
}

// Any failure or null text comes back as an empty string, so callers cannot tell an absent part
// from an unreadable one.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText text;
  if (curl_url_get(url, part, &text.text, flags) != CURLUE_OK || !text.text)
    return {};
  return text.text;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringCase(host, "localhost"))
    return true;
  // Strips the brackets a URL host carries around IPv6, so "[::1]" parses as the IPv6 literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

UrlCheck CheckHttpUrl(std::string_view url, bool plainHttpLoopbackOnly) {
  // Refused before parsing, because an embedded NUL would cut the c_str() handed to libcurl and
  // the address checked would differ from the one given.
  if (url.empty() || url.find('\0') != std::string_view::npos)
    return Refuse("malformed URL");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed)
    return Refuse("out of memory");
  std::string text(url);
  // Any scheme parses, so an unsupported one is named as such below.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return Refuse("malformed URL");
  CurlText scheme, host, full;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK)
    return Refuse("malformed URL");
  std::string_view schemeName = scheme.text;
  bool https = schemeName == "https";
  if (!https && schemeName != "http") {
    // Caps the echoed scheme at 32 characters, so the reason stays short and holds only the
    // scheme.
    if (schemeName.size() > 32)
      schemeName = schemeName.substr(0, 32);
    return Refuse("unsupported scheme \"" + std::string(schemeName) + "\"");
  }
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text)
    return Refuse("malformed URL");
  // Tested on the host libcurl extracted, not on the raw text, so user info or a port cannot pass
  // for the host.
  if (!https && plainHttpLoopbackOnly && !IsLoopbackHost(host.text))
    return Refuse("plain http is allowed only to loopback hosts");
  // The rewritten whole URL is what the caller fetches, so the address fetched is the one checked
  // here.
  if (curl_url_get(parsed.get(), CURLUPART_URL, &full.text, 0) != CURLUE_OK)
    return Refuse("malformed URL");
  UrlCheck check;
  check.allowed = true;
  check.url = full.text;
  return check;
}

std::optional<std::string> NormalizeUrl(std::string_view url) {
  if (url.empty() || url.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::string full = Part(parsed.get(), CURLUPART_URL);
  if (full.empty())
    return std::nullopt;
  return full;
}

std::string OriginOf(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // Flags 0, unlike CheckHttpUrl and NormalizeUrl, so a scheme libcurl does not support fails to
  // parse and yields an empty origin.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    // CURLU_DEFAULT_PORT: an explicit default port equals an implied one.
    unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    std::string text = Part(parsed.get(), part, flags);
    // A missing part, such as no host, empties the whole origin rather than giving a partial one.
    if (text.empty())
      return {};
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    origin += part == CURLUPART_SCHEME ? text + "://" : part == CURLUPART_HOST ? text + ":" : text;
  }
  return origin;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const std::string first = OriginOf(a);
  // An empty origin never matches, so two addresses that both fail to parse are not the same
  // origin.
  return !first.empty() && first == OriginOf(b);
}

std::string UrlForLogs(std::string_view url) {
  std::string shown(url.substr(0, url.find_first_of("?#")));
  const size_t scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  const size_t hostStart = scheme + 3;
  const size_t at = shown.find('@', hostStart);
  if (at != std::string::npos && at < shown.find('/', hostStart)) shown.erase(hostStart, at + 1 - hostStart);
  return shown;
}

}  // namespace services
