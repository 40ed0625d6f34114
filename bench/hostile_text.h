#pragma once

#include <memory>
#include <string>

#include "platform/graphics/font.h"
#include "platform/text/attributed_string.h"

// Texts any sender can write into a chat, beside the same texts without what
// makes them costly, for the text benchmarks.
namespace corvane::bench {

inline const graphics::Font kBookFont{"Whitney-Book", 15};
inline const graphics::Font kBoldFont{"Whitney-Bold", 15};

// How a line of widthless direction runs is cut into pieces.
enum class RunSplit { kControls, kBold };

// `runs` direction runs on one line, none of them with width: a mark after a
// right-to-left mark, then one after a left-to-right mark, and so on, each
// pair cut apart by a C0 control or (as markdown gives) by alternating plain
// and bold. Without `reorders`, every mark follows a left-to-right mark: the
// same pieces in one direction, so the line has no direction runs.
inline text::AttributedString DirectionRunLine(int runs, RunSplit split, bool reorders) {
  const std::string rtl = reorders ? "\u200F\u0301" : "\u200E\u0301";
  const std::string ltr = "\u200E\u0301";
  text::Attributes book, bold;
  book.font = kBookFont;
  bold.font = kBoldFont;
  auto bookPtr = std::make_shared<const text::Attributes>(book);
  auto boldPtr = std::make_shared<const text::Attributes>(bold);
  text::AttributedString s;
  if (split == RunSplit::kControls) {
    std::string utf8;
    for (int i = 0; i < runs / 2; ++i) utf8 += rtl + "\x01" + ltr + "\x01";
    s.append(utf8, bookPtr);
  } else {
    for (int i = 0; i < runs / 2; ++i) {
      s.append(rtl, bookPtr);
      s.append(ltr, boldPtr);
    }
  }
  return s;
}

// What follows "a" in a pile of marks: plain letters (the baseline), one
// combining mark (U+0301) over and over, or 30 of it then one invisible
// character (U+00AD, U+200B, U+200C), over and over: the pile disguised as
// many short ones.
enum class Pile { kPlainLetters, kOneMark, kCutBySoftHyphen, kCutByZeroWidthSpace, kCutByZeroWidthNonJoiner };

// "a" and `length` characters of the kind `pile`.
inline text::AttributedString MarkPile(int length, Pile pile) {
  const char* cut = pile == Pile::kCutBySoftHyphen         ? "\u00AD"
                    : pile == Pile::kCutByZeroWidthSpace     ? "\u200B"
                    : pile == Pile::kCutByZeroWidthNonJoiner ? "\u200C"
                                                             : nullptr;
  std::string utf8 = "a";
  for (int i = 1; i <= length; ++i) {
    if (pile == Pile::kPlainLetters) {
      utf8 += "a";
    } else {
      utf8 += cut && i % 31 == 0 ? cut : "\u0301";
    }
  }
  text::Attributes book;
  book.font = kBookFont;
  return text::AttributedString(utf8, book);
}

}  // namespace corvane::bench
