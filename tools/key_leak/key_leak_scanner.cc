/*
 * Detects whether a text contains bytes of registered keys. AddKey precomputes needles for each
 * key: every kMinRun-byte window as raw bytes and as lower-case hex, and every kBase64Window-byte
 * window in both base64 alphabets. Find first searches for the text needles, matching hex against
 * a lower-cased copy of the text. It then reads the text three ways as byte numbers and compares
 * each run of kMinRun numbers with the raw windows. Copies derived from the text or the keys are
 * zeroed after use or in the destructor.
 */
#include "tools/key_leak/key_leak_scanner.h"

#include <sodium.h>

#include <cctype>

namespace corvane::tools {
namespace {

// Base64 needles cover windows this long: a run of kMinRun bytes at any
// alignment holds this many whole 3-byte groups.
constexpr size_t kBase64Window = 6;
// Marks a token that is not a byte value, so no run can span it.
constexpr int kBreak = -1;

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xAB gives "ab".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string Base64(const uint8_t* bytes, size_t n, int variant) {
  std::string text(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, n, variant);
  // sodium_base64_encoded_len counts the terminating NUL; a 6-byte window encodes to 8 characters,
  // so 9 shrinks to 8 with no '=' padding.
  text.resize(text.size() - 1);  // the NUL
  return text;
}

void Wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

// The numbers of `text` in order, one byte each, kBreak between runs that a
// word or an out-of-range number interrupts. `radix` 10 or 16 (a "0x" prefix
// is allowed); with `valuesOnly`, only numbers after a ':' (a JSON object's
// values, as a typed array stringifies).
std::vector<int> Numbers(std::string_view text, int radix, bool valuesOnly) {
  std::vector<int> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    // "0x1f" becomes "1f"; a bare "0x" is left whole and then breaks on the 'x'.
    if (radix == 16 && token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
      token.remove_prefix(2);
    bool isValue = true;
    if (valuesOnly) {
      size_t b = start;
      while (b > 0 && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
      // In {"0": 12} the key "0" follows a quote and is skipped at the continue below, while 12
      // follows ": " and counts.
      isValue = b > 0 && text[b - 1] == ':';
    }
    int value = kBreak;
    // At most 3 decimal or 2 hex digits, so "1000" breaks; "256" parses but breaks as over 255.
    if (isValue && !token.empty() && token.size() <= (radix == 10 ? 3u : 2u)) {
      value = 0;
      for (char c : token) {
        int digit = std::isdigit(static_cast<unsigned char>(c))
                        ? c - '0'
                        : (radix == 16 && std::isxdigit(static_cast<unsigned char>(c))
                               ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                               : -1);
        if (digit < 0) {
          value = kBreak;
          break;
        }
        value = value * radix + digit;
      }
      if (value > 255) value = kBreak;
    }
    if (valuesOnly && !isValue) continue;  // keys of the object don't break a run
    out.push_back(value);
  }
  return out;
}

}  // namespace

std::string JoinBytes(const std::vector<uint8_t>& bytes, const char* separator) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += separator;
    text += std::to_string(bytes[i]);
  }
  return text;
}

void KeyLeakScanner::AddKey(std::string name, const std::vector<uint8_t>& key) {
  // A key shorter than kMinRun adds no needles; a 10-byte key gives 3 windows.
  for (size_t i = 0; i + kMinRun <= key.size(); ++i) {
    windows_.push_back({name, std::string(key.begin() + i, key.begin() + i + kMinRun)});
    forms_.push_back({name + " as hex", Hex(key.data() + i, kMinRun)});
  }
  // A 10-byte key gives 5 six-byte windows, each encoded in both alphabets.
  for (size_t i = 0; i + kBase64Window <= key.size(); ++i) {
    forms_.push_back({name + " as base64",
                      Base64(key.data() + i, kBase64Window, sodium_base64_VARIANT_ORIGINAL)});
    forms_.push_back({name + " as base64url",
                      Base64(key.data() + i, kBase64Window, sodium_base64_VARIANT_URLSAFE)});
  }
}

KeyLeakScanner::~KeyLeakScanner() {
  for (Form& form : forms_) Wipe(form.text);
  for (Form& window : windows_) Wipe(window.text);
}

std::string KeyLeakScanner::Find(std::string_view text) const {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string found;
  for (const Form& form : forms_) {
    // Hexadecimal digits in either case; base64 exactly.
    const bool hex = form.what.size() >= 7 && form.what.compare(form.what.size() - 7, 7, " as hex") == 0;
    // Stops at the first match, so keys and forms are tried in the order AddKey added them.
    if ((hex ? std::string_view(lower) : text).find(form.text) != std::string_view::npos) {
      found = form.what;
      break;
    }
  }
  Wipe(lower);
  const struct {
    int radix;
    bool valuesOnly;
    const char* form;
  } readings[] = {{10, false, " as bytes"}, {10, true, " as bytes"}, {16, false, " as hex bytes"}};
  for (const auto& reading : readings) {
    // The number readings are tried only while no text needle has matched.
    if (!found.empty()) break;
    std::vector<int> numbers = Numbers(text, reading.radix, reading.valuesOnly);
    std::string run;
    for (size_t i = 0; found.empty() && i + kMinRun <= numbers.size(); ++i) {
      run.clear();
      // The copy stops at a kBreak, leaving the run short so the check below skips this start.
      for (size_t j = i; j < i + kMinRun && numbers[j] != kBreak; ++j)
        run += static_cast<char>(numbers[j]);
      if (run.size() < kMinRun) continue;
      for (const Form& window : windows_) {
        if (window.text == run) {
          // For example "api key as hex bytes".
          found = window.what + reading.form;
          break;
        }
      }
    }
    Wipe(run);
    sodium_memzero(numbers.data(), numbers.size() * sizeof(int));
  }
  return found;
}

}  // namespace corvane::tools
