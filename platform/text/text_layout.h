#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text_measurer.h"

namespace text {

// Ends a paragraph: LF, CR (CR LF is one break), U+2028 and U+2029.
inline bool IsLineBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }
// Shown as nothing: line breaks and the C0 controls. A tab is among them;
// it takes a space's room, the others none.
inline bool ShowsNoGlyph(char16_t c) { return c < 0x20 || c == 0x2028 || c == 0x2029; }

struct TextLayoutOptions {
  // NaN or infinite: unbounded. Zero or negative: one character per line.
  double width = std::numeric_limits<double>::infinity();
  int maximumLines = 0;  // 0 (or less): no limit
  LineBreakMode lineBreakMode = LineBreakMode::kWordWrap;
  TextAlignment alignment = TextAlignment::kLeft;
  // For runs without their own font and colour.
  graphics::Font font{"System", 17};
  graphics::Color color = graphics::Color::Black();
};

struct LineFragment {
  // The characters on the line with its trailing spaces and line break; on
  // a truncated line, the ones shown.
  Range range;
  // From the head indent and the alignment; as wide as what is drawn
  // (trailing spaces left out, the ellipsis counted); as high as the line.
  graphics::Rect rect;
  double baseline = 0;
  // Ends in "…" (ellipsisWidth wide, at the end of rect the text reads
  // towards: the right, or the left in a right-to-left paragraph).
  bool truncated = false;
  double ellipsisWidth = 0;
  // Broken at a soft hyphen (U+00AD), which then shows as a hyphen
  // (U+2010) hyphenWidth wide at that same end; counted in rect.
  double hyphenWidth = 0;
  // Its paragraph's direction, from the paragraph's first strong character.
  bool rightToLeft = false;
};

// Characters of a line that read in one direction: drawn as one piece,
// from rectOnLine's left edge.
struct DirectionRun {
  Range range;
  bool rightToLeft = false;
};

struct AttachmentFrame {
  size_t index = 0;  // of the U+FFFC
  graphics::Rect frame;
};

// Lines of an attributed text within a width: lines break where Unicode's
// line breaking rules allow (ICU's line break iterator: after spaces and
// hyphens but not a hyphen before a digit, around ideographs but not
// before a closing comma, after "/" in a URL, between Thai words, at a
// soft hyphen, which then shows as a hyphen); a word longer than the line
// wraps between its characters, never inside a grapheme cluster (an emoji
// sequence, a letter with its marks); "\n" ends a paragraph, paragraph
// styles give head indents, minimum and maximum line heights, alignment and
// break mode, attachments take the place of their U+FFFC, and the last
// allowed line of a truncating break mode ends in "…" when text is left
// over. A trailing "\n" adds no line. A paragraph whose first strong
// character is right-to-left reads from the right (head indent and natural
// alignment there); each line is put in visual order by the Unicode
// bidirectional algorithm (ICU), after breaking in logical order. Measures
// once, at construction; coordinates in points from the top left of the
// text. Not thread-safe; the measurer's own rules say where it may be built.
//
// Head and middle truncation are drawn as tail truncation; clipping wraps
// like word wrapping.
class TextLayout {
 public:
  TextLayout(AttributedString text, TextLayoutOptions options, TextMeasurer& measurer);
  // A text shared with its owner (a label lays one text out at several
  // widths); null lays out nothing.
  TextLayout(std::shared_ptr<const AttributedString> text, TextLayoutOptions options,
             TextMeasurer& measurer);
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  const AttributedString& text() const { return text_; }
  const TextLayoutOptions& options() const { return options_; }
  const std::vector<LineFragment>& lines() const { return lines_; }
  // The width the lines need (indents included) and their total height.
  graphics::Size usedSize() const { return usedSize_; }
  // One rectangle per line fragment the range shows on.
  std::vector<graphics::Rect> rectsForRange(Range range) const;
  // What the range shows on line `line` alone (for drawing line by line;
  // constant work on a line without direction runs, else the bounds of its
  // characters there); none when it shows nothing there.
  std::optional<graphics::Rect> rectOnLine(size_t line, Range range) const;
  // The direction runs of a line, from left to right; empty for a line
  // whose paragraph has nothing that could read right to left (no
  // right-to-left letters, Arabic digits or right-to-left controls).
  std::span<const DirectionRun> directionRuns(size_t line) const;
  // Which of those runs hold part of `range` (indices into directionRuns(line),
  // ascending: from left to right), into `out`; costs a search and the runs
  // found, so drawing a line piece by piece stays linear in its runs.
  void directionRunsOver(size_t line, Range range, std::vector<size_t>& out) const;
  // The character under the point, taken to the nearest line and to the
  // nearest character on it (never a trailing surrogate, never the line
  // break unless the line is empty); none for no lines or a NaN point.
  std::optional<size_t> indexAtPoint(graphics::Point point) const;
  // The end of the grapheme cluster at `i` (an emoji sequence, a letter
  // with its marks), at most `end`.
  size_t clusterEnd(size_t i, size_t end) const;
  // Attachments shown, in text order.
  const std::vector<AttachmentFrame>& attachmentFrames() const { return attachments_; }

 private:
  struct Line;
  // A run of one font and one attribute set.
  struct Piece {
    size_t start = 0;
    size_t end = 0;
    const graphics::Font* font = nullptr;    // in text_ or options_
    FontMetrics metrics;
    const Attributes* attributes = nullptr;  // owned by text_
    double hyphen = 0;  // a hyphen's width in its font, when it holds a soft hyphen
  };
  class Bidi;
  void measure(TextMeasurer& measurer);
  double advance(size_t from, size_t to) const;
  // Break opportunities of one paragraph [from, to), found when a line
  // first needs them: ordinary text's by a rule, others from ICU
  // (`allowed[k]`: a line may end before unit `from + k`).
  struct Breaks {
    size_t from = 0, to = 0;
    enum class Kind { kUnknown, kOrdinary, kUnicode } kind = Kind::kUnknown;
    std::vector<bool> allowed;
  };
  void findBreaks(Breaks& breaks) const;
  bool breakAllowed(const Breaks& breaks, size_t k) const;
  // Where the line from `start` ends (`breaks` null: between clusters);
  // `hyphen` gets the width of the hyphen it shows (0 unless it ends at a
  // soft hyphen).
  size_t breakLine(size_t start, size_t end, double available, Breaks* breaks, double* hyphen) const;
  double hyphenWidthAt(size_t index) const;
  void truncate(Line& line, size_t paragraphEnd, double available, TextMeasurer& measurer);
  void place(std::vector<Line>& lines, TextMeasurer& measurer);

  const std::shared_ptr<const AttributedString> textPtr_;
  const AttributedString& text_;  // *textPtr_
  TextLayoutOptions options_;
  std::vector<LineFragment> lines_;
  std::vector<double> advances_;  // per unit
  std::vector<double> x_;         // per unit shown: where it starts
  struct Extent {
    size_t shownEnd;  // end of the units shown, line break left out
    double endX;      // x after them
    size_t runsBegin, runsEnd;  // in runs_; equal: no direction runs
  };
  std::vector<Extent> extents_;  // per line
  std::vector<AttachmentFrame> attachments_;
  graphics::Size usedSize_;
  std::vector<Piece> pieces_;
  // Per unit: it continues the grapheme cluster before it. Empty when only
  // surrogate pairs join (no marks, joiners, modifiers or flags).
  std::vector<bool> continues_;
  // Some character may reorder a line (right-to-left, Arabic digits, or a
  // right-to-left embedding, override or isolate).
  bool bidi_ = false;
  std::vector<DirectionRun> runs_;
  // Per line, the positions of its runs in runs_, in text order (the
  // same stretch of this vector as the line's runs in runs_).
  std::vector<size_t> runsInTextOrder_;
};

}  // namespace text
