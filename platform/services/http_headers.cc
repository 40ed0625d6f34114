/*
 * Header helpers over an ordered vector of name/value pairs, all comparing names ASCII
 * case-insensitively through EqualsIgnoringCase. Lookup, replacement and merging into a dictionary
 * keep the fields' order and the first spelling seen. HeaderItems splits comma-separated values,
 * and CacheableMaxAge reads the Cache-Control directives it yields.
 */
#include "platform/services/http_headers.h"

#include <cctype>
#include <charconv>

namespace services {
namespace {

char Lower(char c) {
  // The cast to unsigned char comes first because std::tolower on a negative char (bytes above
  // 0x7F) is undefined.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view Trim(std::string_view text) {
  // Strips only spaces and tabs, the whitespace allowed around header values and list items.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  }
  return true;
}

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name))
      return value;
  }
  return std::nullopt;
}

void SetHeader(HttpHeaders& headers, std::string_view name, std::string value) {
  bool placed = false;
  // The first match is rewritten in place under the new spelling and later matches are erased;
  // e.g. [("a","1"),("X-T","2"),("x-t","3")] with SetHeader("X-t","9") gives
  // [("a","1"),("X-t","9")]. The iterator advances only on the keep branches, since erase already
  // returns the next one.
  for (auto it = headers.begin(); it != headers.end();) {
    if (!EqualsIgnoringCase(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->first = std::string(name);
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  // No field matched, so the new one goes at the end.
  if (!placed)
    headers.emplace_back(std::string(name), std::move(value));
}

foundation::Value HeadersToValue(const HttpHeaders& headers) {
  foundation::Value result = foundation::Value::NewDictionary();
  foundation::Dictionary* fields = result.dictionary();
  std::vector<std::string> spellings;
  for (const auto& [name, value] : headers) {
    // spellings holds one entry per case-insensitive name, so at most one spelling matches.
    const std::string* first = nullptr;
    for (const auto& spelling : spellings) {
      if (EqualsIgnoringCase(spelling, name))
        first = &spelling;
    }
    if (!first) {
      spellings.push_back(name);
      fields->set(name, value);
    } else {
      // A repeated field is appended to the entry stored under the first spelling: "Vary: A" then
      // "vary: B" gives "Vary" -> "A, B". That key was always set as a string by this loop.
      fields->set(*first, *fields->get(*first).string() + ", " + value);
    }
  }
  return result;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Rejects control bytes, space, DEL and non-ASCII bytes, then the separator characters,
    // leaving only token characters.
    if (u <= 0x20 || u >= 0x7F)
      return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::vector<std::string> HeaderItems(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> items;
  for (const auto& [field, value] : headers) {
    if (!EqualsIgnoringCase(field, name))
      continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      // A missing comma means this is the last item, so rest empties and the loop ends. Empty
      // items, as from "a,,b" or a trailing comma, are dropped.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!item.empty())
        items.emplace_back(item);
    }
  }
  return items;
}

std::optional<long long> CacheableMaxAge(const HttpHeaders& headers) {
  // With no Cache-Control field at all, the response is not cacheable.
  if (!FindHeader(headers, "Cache-Control"))
    return std::nullopt;
  std::optional<long long> maxAge;
  for (const std::string& item : HeaderItems(headers, "Cache-Control")) {
    std::string_view directive = item;
    // no-store or no-cache anywhere in the list wins over any max-age, before or after it.
    if (EqualsIgnoringCase(directive, "no-store") || EqualsIgnoringCase(directive, "no-cache"))
      return std::nullopt;
    constexpr std::string_view kMaxAge = "max-age=";
    // Needs at least one character after "max-age=", and matches the prefix in any case.
    if (directive.size() > kMaxAge.size() &&
        EqualsIgnoringCase(directive.substr(0, kMaxAge.size()), kMaxAge)) {
      std::string_view digits = directive.substr(kMaxAge.size());
      long long seconds = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // The whole rest must parse and be positive, so "max-age=0", "max-age=-5", "max-age=10s" and
      // overflowing values leave maxAge unchanged. A later valid max-age overwrites an earlier
      // one.
      if (ec == std::errc() && end == digits.data() + digits.size() && seconds > 0)
        maxAge = seconds;
    }
  }
  // Still nullopt when Cache-Control carries no usable max-age.
  return maxAge;
}

}  // namespace services
