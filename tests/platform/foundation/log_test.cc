#include "platform/foundation/log.h"

#include <gtest/gtest.h>

#include <string>

namespace foundation {
namespace {

// Outside text in a log line: what could end the line, drive a terminal or
// read as something else is escaped; printable text, UTF-8 included, stays.
TEST(EscapeForLogTest, Table) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"", ""},
      {"a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      // C1 controls (U+0085 next line, U+009B the one-byte CSI) as their
      // two UTF-8 bytes; U+00A0 and later pass.
      {"x\xc2\x85y\xc2\x9b", "x\\xc2\\x85y\\xc2\\x9b"},
      {"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80"},
      // What a viewer breaks a line at (U+2028, U+2029) or reorders by (the
      // bidi controls), each as its UTF-8 bytes; their neighbours pass.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"\xe2\x80\xae" "gpj.exe", "\\xe2\\x80\\xaegpj.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      // U+2027, U+202F, U+2065, U+206A, U+200D, U+061B and U+0620 stay.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xd8\x9b\xd8\xa0",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d\xd8\x9b\xd8\xa0"},
      // Bytes outside valid UTF-8: a stray continuation, a cut sequence, an
      // overlong form, a lone 0x9b.
      {"a\x80z", "a\\x80z"},
      {"end\xe2\x82", "end\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\x9b" "2J", "\\x9b2J"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EscapeForLog(c.text), c.logged) << c.logged;
}

}  // namespace
}  // namespace foundation
