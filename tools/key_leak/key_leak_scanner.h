#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools {

// The bytes as decimal numbers joined by `separator` (how a script holds a key).
std::string JoinBytes(const std::vector<uint8_t>& bytes, const char* separator);

// The forms a key would take in a text: its bytes as the script holds them
// (decimal numbers joined by "," or ", ") and its hexadecimal digits (either
// case). Finds whether a text holds one of them; never keeps the text.
class KeyLeakScanner {
 public:
  KeyLeakScanner() = default;
  KeyLeakScanner(const KeyLeakScanner&) = delete;
  KeyLeakScanner& operator=(const KeyLeakScanner&) = delete;
  // Wipes the forms.
  ~KeyLeakScanner();
  void AddKey(std::string name, const std::vector<uint8_t>& key);
  // The first key found in `text` as "<name> as <form>", or "".
  std::string Find(std::string_view text) const;

 private:
  struct Form {
    std::string what;
    std::string text;
  };
  std::vector<Form> forms_;
};

}  // namespace corvane::tools
