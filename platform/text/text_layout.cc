#include "platform/text/text_layout.h"

#include <algorithm>
#include <cmath>

#include "platform/text/utf16.h"

namespace text {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Sums of advances drift in the last bits; a line that fits must not wrap.
constexpr double kSlack = 1e-9;
constexpr char16_t kAttachmentCharacter = 0xFFFC;
constexpr char16_t kEllipsis[] = u"\u2026";

double Finite(double v) { return std::isfinite(v) ? v : 0; }
double NonNegative(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

FontMetrics Sanitized(FontMetrics m) {
  return {NonNegative(m.ascent), NonNegative(m.descent), NonNegative(m.lineHeight)};
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

double AlignmentFactor(TextAlignment alignment) {
  switch (alignment) {
    case TextAlignment::kCenter: return 0.5;
    case TextAlignment::kRight: return 1.0;
    default: return 0.0;
  }
}

bool Truncates(LineBreakMode mode) {
  return mode == LineBreakMode::kTruncateHead || mode == LineBreakMode::kTruncateTail ||
         mode == LineBreakMode::kTruncateMiddle;
}

}  // namespace

struct TextLayout::Line {
  size_t start = 0;
  size_t end = 0;        // range end: trailing spaces and line break included
  size_t shownEnd = 0;   // line break left out
  size_t contentEnd = 0; // trailing spaces left out
  bool first = false;    // first line of its paragraph
  const ParagraphStyle* style = nullptr;
  TextAlignment alignment = TextAlignment::kLeft;
  bool truncated = false;
  double ellipsisWidth = 0;
  graphics::Font ellipsisFont;
};

TextLayout::TextLayout(AttributedString text, TextLayoutOptions options, TextMeasurer& measurer)
    : TextLayout(std::make_shared<const AttributedString>(std::move(text)), std::move(options),
                 measurer) {}

TextLayout::TextLayout(std::shared_ptr<const AttributedString> text, TextLayoutOptions options,
                       TextMeasurer& measurer)
    : textPtr_(text ? std::move(text) : std::make_shared<const AttributedString>()),
      text_(*textPtr_),
      options_(std::move(options)) {
  if (std::isnan(options_.width)) options_.width = kInfinity;
  measure(measurer);

  const std::u16string& s = text_.string();
  const size_t n = s.size();
  std::vector<Line> lines;
  lines.reserve(8);
  const size_t limit = options_.maximumLines > 0 ? static_cast<size_t>(options_.maximumLines) : 0;
  for (size_t paragraph = 0; paragraph < n;) {
    size_t paragraphEnd = paragraph;
    while (paragraphEnd < n && !IsLineBreak(s[paragraphEnd])) ++paragraphEnd;
    size_t next = paragraphEnd;
    if (next < n) next += s[next] == u'\r' && next + 1 < n && s[next + 1] == u'\n' ? 2 : 1;
    const Attributes& attributes = text_.attributesAt(paragraph);
    const ParagraphStyle* style = attributes.paragraphStyle ? &*attributes.paragraphStyle : nullptr;
    LineBreakMode mode = style && style->lineBreakMode ? *style->lineBreakMode : options_.lineBreakMode;
    TextAlignment alignment = style && style->alignment ? *style->alignment : options_.alignment;
    bool stop = false;
    size_t start = paragraph;
    do {
      Line line;
      line.start = start;
      line.first = start == paragraph;
      line.style = style;
      line.alignment = alignment;
      double indent = style ? Finite(line.first ? style->firstLineHeadIndent : style->headIndent) : 0;
      double available = options_.width - indent;
      size_t end = start < paragraphEnd ? breakLine(start, paragraphEnd, available, mode) : paragraphEnd;
      line.shownEnd = end;
      line.end = end == paragraphEnd ? next : end;
      if (limit && lines.size() + 1 == limit && line.end < n) {
        stop = true;
        if (Truncates(mode)) truncate(line, paragraphEnd, available, measurer);
      }
      line.contentEnd = line.shownEnd;
      while (line.contentEnd > line.start && IsSpace(s[line.contentEnd - 1])) --line.contentEnd;
      lines.push_back(line);
      start = end;
    } while (!stop && start < paragraphEnd);
    if (stop) break;
    paragraph = next;
  }
  place(lines, measurer);
}

void TextLayout::measure(TextMeasurer& measurer) {
  const std::u16string& s = text_.string();
  advances_.assign(s.size(), 0.0);
  x_.resize(s.size());  // set for the units shown
  // The runs as stored: no list to build on this path.
  const auto& runs = text_.runs_;
  pieces_.reserve(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    const Attributes& attributes = *runs[r].attributes;
    Piece piece;
    piece.start = runs[r].start;
    piece.end = text_.runEnd(r);
    piece.font = attributes.font ? &*attributes.font : &options_.font;
    piece.metrics = Sanitized(measurer.metrics(*piece.font));
    piece.attributes = &attributes;
    std::vector<double> measured =
        measurer.advances(std::u16string_view(s).substr(piece.start, piece.end - piece.start), *piece.font);
    size_t count = std::min(measured.size(), piece.end - piece.start);
    std::optional<double> space;  // measured at the first tab
    for (size_t k = 0; k < count; ++k) {
      double a = measured[k];
      char16_t c = s[piece.start + k];
      // NaN and infinities fail the comparison too.
      a = a > 0 && a <= std::numeric_limits<double>::max() ? a : 0;
      if (c == u'\t') {
        if (!space) {
          std::vector<double> m = measurer.advances(u" ", *piece.font);
          space = m.empty() ? 0 : NonNegative(m[0]);
        }
        a = *space;
      } else if (ShowsNoGlyph(c)) {
        a = 0;
      }
      if (c == kAttachmentCharacter && attributes.attachment) {
        a = NonNegative(attributes.attachment->size.width);
      }
      advances_[piece.start + k] = a;
    }
    pieces_.push_back(piece);
  }
}

// The end of the line that starts at `start`: at least one character, then
// as many as fit; spaces never overflow (they hang at the end).
size_t TextLayout::breakLine(size_t start, size_t end, double available, LineBreakMode mode) const {
  const std::u16string& s = text_.string();
  const bool words = mode != LineBreakMode::kCharWrap;
  size_t lastBreak = 0;  // none
  double x = 0;
  for (size_t i = start; i < end;) {
    size_t units;
    char32_t c = CodePointAt(s, i, &units);
    double advance = advances_[i] + (units == 2 ? advances_[i + 1] : 0);
    bool space = c == U' ' || c == U'\t';
    if (!space && i > start && x + advance > available + kSlack) {
      return words && lastBreak ? lastBreak : i;
    }
    x += advance;
    if (words && (space || (c == U'-' && i > start))) lastBreak = i + units;
    i += units;
  }
  return end;
}

// The last line allowed: as much of the paragraph as fits before "…".
void TextLayout::truncate(Line& line, size_t paragraphEnd, double available,
                          TextMeasurer& measurer) {
  const std::u16string& s = text_.string();
  auto fontAt = [&](size_t index) {
    const Attributes& a = text_.attributesAt(index);
    return a.font ? *a.font : options_.font;
  };
  // The ellipsis takes the font of the text it follows; try the font at the
  // line's start first, then settle on the last shown character's.
  graphics::Font font = fontAt(line.start);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double> e = measurer.advances(kEllipsis, font);
    double ellipsis = e.empty() ? 0 : NonNegative(e[0]);
    double x = 0;
    size_t i = line.start;
    while (i < paragraphEnd) {
      size_t units;
      CodePointAt(s, i, &units);
      double advance = advances_[i] + (units == 2 ? advances_[i + 1] : 0);
      if (x + advance + ellipsis > available + kSlack) break;
      x += advance;
      i += units;
    }
    while (i > line.start && IsSpace(s[i - 1])) --i;
    line.shownEnd = i;
    line.end = i;
    line.truncated = true;
    line.ellipsisWidth = ellipsis;
    line.ellipsisFont = font;
    if (i == line.start) break;
    graphics::Font last = fontAt(CodePointStart(s, i - 1));
    if (last == font) break;
    font = last;
  }
}

void TextLayout::place(std::vector<Line>& lines, TextMeasurer& measurer) {
  const std::u16string& s = text_.string();
  double y = 0;
  double usedWidth = 0;
  size_t piece = 0;
  lines_.reserve(lines.size());
  extents_.reserve(lines.size());
  for (Line& line : lines) {
    // Vertical measures of everything shown, or of the line break's font
    // for an empty line.
    size_t from = line.start, to = std::max(line.shownEnd, std::min(line.start + 1, s.size()));
    while (piece < pieces_.size() && pieces_[piece].end <= from) ++piece;
    double ascent = 0, descent = 0, leading = 0;
    struct Placed {
      size_t index;
      double above;  // of the baseline
      const Attachment* attachment;
    };
    std::vector<Placed> placed;
    for (size_t p = piece; p < pieces_.size() && pieces_[p].start < to; ++p) {
      const Piece& pc = pieces_[p];
      ascent = std::max(ascent, pc.metrics.ascent);
      descent = std::max(descent, pc.metrics.descent);
      leading = std::max(leading, pc.metrics.lineHeight);
      if (!pc.attributes->attachment) continue;
      const Attachment& attachment = *pc.attributes->attachment;
      for (size_t i = std::max(pc.start, from); i < std::min(pc.end, line.shownEnd); ++i) {
        if (s[i] != kAttachmentCharacter) continue;
        double height = NonNegative(attachment.size.height);
        double above = height;
        if (attachment.centeredVertically) {
          FontMetrics m = Sanitized(measurer.metrics(attachment.alignmentFont ? *attachment.alignmentFont : *pc.font));
          above = (m.ascent - m.descent) / 2 + height / 2;
        }
        ascent = std::max(ascent, above);
        descent = std::max(descent, height - above);
        placed.push_back({i, above, &attachment});
      }
    }
    if (line.truncated) {
      FontMetrics m = Sanitized(measurer.metrics(line.ellipsisFont));
      ascent = std::max(ascent, m.ascent);
      descent = std::max(descent, m.descent);
      leading = std::max(leading, m.lineHeight);
    }
    double natural = std::max(ascent + descent, leading);
    double height = natural;
    if (line.style) {
      double minimum = NonNegative(line.style->minimumLineHeight);
      double maximum = NonNegative(line.style->maximumLineHeight);
      if (minimum > 0) height = std::max(height, minimum);
      if (maximum > 0) height = std::min(height, maximum);
    }
    // Extra height goes above the text, as the platform does.
    double baseline = y + height - (natural - ascent);

    // Positions from the line's start, then moved by the indent and the
    // alignment.
    double cursor = 0, content = 0;
    for (size_t i = line.start; i < line.shownEnd; ++i) {
      if (i == line.contentEnd) content = cursor;
      x_[i] = cursor;
      cursor += advances_[i];
    }
    if (line.contentEnd == line.shownEnd) content = cursor;
    content += line.ellipsisWidth;
    double indent = line.style ? Finite(line.first ? line.style->firstLineHeadIndent
                                                   : line.style->headIndent)
                               : 0;
    double available = options_.width - indent;
    double x = indent;
    if (std::isfinite(available) && available > content) {
      x += (available - content) * AlignmentFactor(line.alignment);
    }
    if (x != 0) {
      for (size_t i = line.start; i < line.shownEnd; ++i) x_[i] += x;
    }
    extents_.push_back({line.shownEnd, x + cursor});
    for (const Placed& p : placed) {
      const graphics::Size& size = p.attachment->size;
      attachments_.push_back(
          {p.index, graphics::Rect(x_[p.index], baseline - p.above, NonNegative(size.width),
                                   NonNegative(size.height))});
    }

    LineFragment fragment;
    fragment.range = {line.start, line.end - line.start};
    fragment.rect = graphics::Rect(x, y, content, height);
    fragment.baseline = baseline;
    fragment.truncated = line.truncated;
    fragment.ellipsisWidth = line.ellipsisWidth;
    lines_.push_back(fragment);
    usedWidth = std::max(usedWidth, indent + content);
    y += height;
  }
  usedSize_ = {usedWidth, y};
}

std::vector<graphics::Rect> TextLayout::rectsForRange(Range range) const {
  Range r = text_.clamp(range);
  std::vector<graphics::Rect> out;
  // Lines hold ascending ranges: start at the first that ends past the
  // range's start, so a short range costs the lines it is on.
  auto first = std::partition_point(lines_.begin(), lines_.end(), [&](const LineFragment& line) {
    return line.range.end() <= r.location;
  });
  for (size_t l = static_cast<size_t>(first - lines_.begin());
       l < lines_.size() && lines_[l].range.location < r.end(); ++l) {
    if (std::optional<graphics::Rect> rect = rectOnLine(l, r)) out.push_back(*rect);
  }
  return out;
}

std::optional<graphics::Rect> TextLayout::rectOnLine(size_t l, Range range) const {
  if (l >= lines_.size()) return std::nullopt;
  const std::u16string& s = text_.string();
  const LineFragment& line = lines_[l];
  Range r = text_.clamp(range);
  size_t a = std::max(r.location, line.range.location);
  size_t b = std::min(r.end(), extents_[l].shownEnd);
  if (a >= b) return std::nullopt;
  a = CodePointStart(s, a);
  if (b < s.size() && CodePointStart(s, b) != b) ++b;  // keep a pair whole
  double x0 = x_[a];
  double x1 = b < extents_[l].shownEnd ? x_[b] : extents_[l].endX;
  if (x1 <= x0) return std::nullopt;
  return graphics::Rect(x0, line.rect.origin.y, x1 - x0, line.rect.size.height);
}

std::optional<size_t> TextLayout::indexAtPoint(graphics::Point point) const {
  if (lines_.empty() || std::isnan(point.x) || std::isnan(point.y)) return std::nullopt;
  size_t l = 0;
  while (l + 1 < lines_.size() && point.y >= lines_[l].rect.maxY()) ++l;
  const LineFragment& line = lines_[l];
  const std::u16string& s = text_.string();
  size_t start = line.range.location, end = extents_[l].shownEnd;
  if (start >= end) return start < s.size() ? std::optional<size_t>(start) : std::nullopt;
  size_t last = start;
  for (size_t i = start; i < end;) {
    size_t units;
    CodePointAt(s, i, &units);
    double right = x_[i] + advances_[i] + (units == 2 ? advances_[i + 1] : 0);
    if (point.x < right) return i;
    last = i;
    i += units;
  }
  return last;
}

}  // namespace text
