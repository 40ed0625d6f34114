#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tools {

// The bytes as decimal numbers joined by `separator` (how a script holds a key).
std::string JoinBytes(const std::vector<uint8_t>& bytes, const char* separator);

// Finds a key in a text in any ordinary form: any run of kMinRun or more
// consecutive key bytes written as decimal or hexadecimal numbers with any
// separators (also "0x" prefixes, colons, a JSON array or object's values),
// as contiguous hexadecimal digits (either case), or in base64 or base64url
// at any alignment. Never keeps the text; wipes what it derives from it.
class KeyLeakScanner {
 public:
  static constexpr size_t kMinRun = 8;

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
  // Text needles: hexadecimal (lower case) and base64 of key windows.
  std::vector<Form> forms_;
  // Every kMinRun-byte window of each key, for the number sequences.
  std::vector<Form> windows_;
};

}  // namespace corvane::tools
