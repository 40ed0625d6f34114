/*
 * Converts bytes to and from base64 text with the standard alphabet and "=" padding. Encoding
 * packs each three bytes into 24 bits and emits four sextets, and can break lines; decoding maps
 * characters back through a reverse table built at compile time, gathers sextets four at a time
 * and hands full or trailing groups to Flush. Strict decoding checks length, alphabet, where
 * padding sits and unused trailing bits, while the lenient mode skips unknown characters.
 */
#include "platform/foundation/base64.h"

#include <array>
#include <cstdint>

namespace foundation {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its sextet, or -1 for bytes outside the alphabet, so decoding needs one
// lookup per character; '=' also maps to -1 but is caught before the lookup.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> table{};
  for (int8_t& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

// Appends the bytes of `count` (2..4) sextets held in the top of `n`.
void Flush(uint32_t n, int count, std::string& out) {
  // The group has already been shifted to fill 24 bits, so the first byte is always the top eight;
  // 2 sextets yield one byte, 3 yield two, 4 yield three.
  out += static_cast<char>(n >> 16);
  if (count > 2) out += static_cast<char>((n >> 8) & 0xFF);
  if (count > 3) out += static_cast<char>(n & 0xFF);
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Lines lines) {
  std::string out;
  // Four characters per started group of three: 4 bytes give (4+2)/3*4 = 8.
  size_t encoded = (bytes.size() + 2) / 3 * 4;
  // One CR LF per full 64 characters is an upper bound; when the length is an exact multiple of 64
  // one fewer is written, since put adds a break only before a further character.
  out.reserve(encoded + (lines == Base64Lines::kCrLfEvery64 ? encoded / 64 * 2 : 0));
  size_t column = 0;
  auto put = [&](char c) {
    if (lines == Base64Lines::kCrLfEvery64 && column == 64) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  size_t i = 0;
  // i + 2 < size keeps the loop to complete triples; one or two leftover bytes go to the padded
  // tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    put(kAlphabet[n >> 18]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    put(kAlphabet[n >> 18]);
    put(kAlphabet[(n >> 12) & 63]);
    // With one leftover byte the third character is '=' too: 1 byte gives two characters and "==",
    // 2 bytes give three and "=".
    put(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Decoding mode) {
  const bool strict = mode == Base64Decoding::kStrict;
  // Empty text passes this check and decodes to an empty string.
  if (strict && text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t n = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Both modes stop at the first '='; lenient decoding ignores whatever follows, strict decoding
    // inspects it below.
    if (c == '=') break;
    int8_t value = kReverse[static_cast<uint8_t>(c)];
    if (value < 0) {
      if (strict) return std::nullopt;
      continue;
    }
    n = (n << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      Flush(n, 4, out);
      n = 0;
      count = 0;
    }
  }
  if (strict) {
    // Padding only at the end, only what the last group needs, and no
    // stray bits under it.
    size_t padding = text.size() - i;
    // Example: "QQ==" stops at i = 2 with count 2, so padding is 2 and count + padding is 4;
    // "QQ=A" fails here because a non-'=' follows the first '='.
    if (padding > 2 || text.find_first_not_of('=', i) != std::string_view::npos) return std::nullopt;
    if (padding != 0 && count + padding != 4) return std::nullopt;
    // A single sextet holds only 6 bits and cannot form a byte.
    if (count == 1) return std::nullopt;
    // Two sextets carry 12 bits of which 8 form the byte, so the low 4 must be zero; three carry
    // 18 bits for two bytes, leaving 2.
    if (count == 2 && (n & 0xF) != 0) return std::nullopt;
    if (count == 3 && (n & 0x3) != 0) return std::nullopt;
  }
  // Shifts a partial group up to 24 bits, for example count 3 moves n left by 6. In lenient mode a
  // lone sextet is dropped and unused low bits go unchecked.
  if (count >= 2) Flush(n << (6 * (4 - count)), count, out);
  return out;
}

}  // namespace foundation
