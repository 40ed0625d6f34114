#include "tools/key_leak/key_leak_scanner.h"

#include <sodium.h>

namespace corvane::tools {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes, const char* digits) {
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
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
  forms_.push_back({name + " as bytes", JoinBytes(key, ",")});
  forms_.push_back({name + " as bytes", JoinBytes(key, ", ")});
  forms_.push_back({name + " as hex", Hex(key, "0123456789abcdef")});
  forms_.push_back({name + " as hex", Hex(key, "0123456789ABCDEF")});
}

KeyLeakScanner::~KeyLeakScanner() {
  for (Form& form : forms_) sodium_memzero(form.text.data(), form.text.size());
}

std::string KeyLeakScanner::Find(std::string_view text) const {
  for (const Form& form : forms_) {
    if (text.find(form.text) != std::string_view::npos) return form.what;
  }
  return "";
}

}  // namespace corvane::tools
