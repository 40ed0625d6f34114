#include "platform/text/text_layout.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <memory>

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
// No line may break after these, but where a line must break between
// characters one hangs at its end as a space does, as Pango keeps it.
bool IsNoBreakSpace(char16_t c) { return c == 0x00A0 || c == 0x2007 || c == 0x202F; }

// Natural (and justified, which is not stretched) follows the paragraph.
double AlignmentFactor(TextAlignment alignment, bool rightToLeft) {
  switch (alignment) {
    case TextAlignment::kLeft: return 0.0;
    case TextAlignment::kCenter: return 0.5;
    case TextAlignment::kRight: return 1.0;
    default: return rightToLeft ? 1.0 : 0.0;
  }
}

// Below U+0300 every character is a cluster of its own and reads left to
// right or takes the direction around it.
constexpr char16_t kFirstSpecial = 0x300;

// Whether the character may be part of a cluster of several characters.
bool MayCluster(char32_t c) {
  switch (u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_OTHER:
    case U_GCB_CONTROL:
    case U_GCB_CR:
    case U_GCB_LF: return false;
    default: return true;
  }
}

// Whether the character may give a line an order other than the text's:
// without one, every level the bidirectional algorithm gives is even.
bool MayReorder(char32_t c) {
  switch (u_charDirection(c)) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE: return true;
    default: return false;
  }
}

bool MayReorder(const std::u16string& s, size_t from, size_t to) {
  for (size_t i = from; i < to;) {
    if (s[i] < kFirstSpecial) {
      ++i;
      continue;
    }
    size_t units;
    if (MayReorder(CodePointAt(s, i, &units))) return true;
    i += units;
  }
  return false;
}

// One break iterator of each kind per thread: opening one loads its rules
// (and, for lines, the dictionaries of Thai and other scripts written
// without spaces).
UBreakIterator* BreakIterator(UBreakIteratorType type) {
  struct Held {
    UBreakIterator* iterator = nullptr;
    ~Held() {
      if (iterator) ubrk_close(iterator);
    }
  };
  thread_local Held held[2];
  Held& h = held[type == UBRK_LINE ? 1 : 0];
  if (!h.iterator) {
    UErrorCode status = U_ZERO_ERROR;
    h.iterator = ubrk_open(type, "", nullptr, 0, &status);
    if (U_FAILURE(status)) h.iterator = nullptr;
  }
  return h.iterator;
}

UBreakIterator* CharacterBreaks() { return BreakIterator(UBRK_CHARACTER); }

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiLetterOrDigit(char16_t c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9'); }

// Ordinary chat text finds its break opportunities without ICU's
// iterator, which costs more than the rest of a short message's layout:
// letters, digits and spaces, sentence punctuation after a letter or digit
// and before a space or the end, an apostrophe or a hyphen inside a word,
// and emoticons between spaces. There Unicode's rules break only after
// spaces and after a hyphen before a letter (OrdinaryBreakBefore; the
// tests check this against ICU).
bool IsOrdinary(std::u16string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (IsAsciiLetterOrDigit(c) || c == u' ') continue;
    const char16_t before = i > 0 ? s[i - 1] : 0;
    const char16_t after = i + 1 < n ? s[i + 1] : 0;
    switch (c) {
      case u',': case u'.': case u'!': case u'?': case u':': case u';':
        if (IsAsciiLetterOrDigit(before) && (after == 0 || after == u' ')) continue;
        return false;
      case u'\'': case u'-':
        if (IsAsciiLetterOrDigit(before) && IsAsciiLetterOrDigit(after)) continue;
        return false;
      case 0xD83D:  // U+1F600-U+1F64F, the emoticons
        if (after >= 0xDE00 && after <= 0xDE4F && (before == 0 || before == u' ') && (i + 2 == n || s[i + 2] == u' ')) {
          ++i;
          continue;
        }
        return false;
      default: return false;
    }
  }
  return true;
}

// In ordinary text: a line may end before unit k (0 < k < its length).
bool OrdinaryBreakBefore(const std::u16string& s, size_t k) {
  return (s[k - 1] == u' ' && s[k] != u' ') || (s[k - 1] == u'-' && IsAsciiLetter(s[k]));
}

constexpr char16_t kSoftHyphen = 0x00AD;
// What a soft hyphen shows as where a line breaks at it.
constexpr char16_t kHyphen[] = u"\u2010";

}  // namespace

// The bidirectional algorithm (ICU) over one paragraph, then line by line.
class TextLayout::Bidi {
 public:
  Bidi() : paragraph_(ubidi_open()), line_(ubidi_open()) {}
  ~Bidi() {
    if (line_) ubidi_close(line_);
    if (paragraph_) ubidi_close(paragraph_);
  }
  Bidi(const Bidi&) = delete;
  Bidi& operator=(const Bidi&) = delete;

  // A layout borrows its thread's spare one and gives it back, so ICU keeps
  // its buffers (as large as the longest paragraph so far) from one layout
  // to the next; a layout made meanwhile makes its own.
  static std::unique_ptr<Bidi> Borrow() {
    std::unique_ptr<Bidi>& spare = Spare();
    return spare ? std::move(spare) : std::make_unique<Bidi>();
  }
  static void GiveBack(std::unique_ptr<Bidi> bidi) { Spare() = std::move(bidi); }

  // The direction comes from the first strong character (left to right
  // without one). False when ICU refuses: the paragraph then reads left to
  // right. `text` must outlive the calls to line().
  bool setParagraph(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    if (!paragraph_ || !line_ || text.size() > static_cast<size_t>(INT32_MAX)) return false;
    ubidi_setPara(paragraph_, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                  UBIDI_DEFAULT_LTR, nullptr, &status);
    part_ = 0;
    return U_SUCCESS(status);
  }
  bool rightToLeft() const { return ubidi_getParaLevel(paragraph_) & 1; }

  // Appends the runs of the paragraph's units [from, to) in visual order,
  // their ranges moved by `offset`; none when ICU refuses. Lines come in
  // text order.
  //
  // ICU ends a paragraph at more controls than the layout (U+001C-U+001E
  // and U+0085 too) and sets no line across such an end: a line holding
  // one takes each part's levels in the part's own direction, then orders
  // them all as the algorithm orders levels (its rule L2), as Pango shows
  // them: two right-to-left parts read from the right.
  void line(size_t from, size_t to, size_t offset, std::vector<DirectionRun>& out) {
    UErrorCode status = U_ZERO_ERROR;
    const size_t before = out.size();
    auto refused = [&] { out.resize(before); };
    const int32_t parts = ubidi_countParagraphs(paragraph_);
    // The parts already passed stay passed: a cursor, not a search per line.
    auto partAt = [&](size_t index, int32_t* partEnd) {
      int32_t partStart = 0;
      for (; part_ < parts; ++part_) {
        ubidi_getParagraphByIndex(paragraph_, part_, &partStart, partEnd, nullptr, &status);
        if (U_FAILURE(status)) return false;
        if (static_cast<size_t>(*partEnd) > index) return true;
      }
      return false;
    };
    int32_t partEnd = 0;
    if (from >= to || !partAt(from, &partEnd)) return refused();
    if (static_cast<size_t>(partEnd) >= to) {
      // A line that is the whole paragraph takes the paragraph's own runs.
      UBiDi* source = paragraph_;
      if (from > 0 || to < static_cast<size_t>(ubidi_getLength(paragraph_))) {
        ubidi_setLine(paragraph_, static_cast<int32_t>(from), static_cast<int32_t>(to), line_, &status);
        source = line_;
      }
      if (U_FAILURE(status)) return refused();
      int32_t count = ubidi_countRuns(source, &status);
      if (U_FAILURE(status)) return refused();
      // Grown once for a line of many runs, not doubling through it.
      const size_t needed = out.size() + static_cast<size_t>(count);
      if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
      for (int32_t r = 0; r < count; ++r) {
        int32_t start = 0, length = 0;
        UBiDiDirection direction = ubidi_getVisualRun(source, r, &start, &length);
        out.push_back({{offset + from + static_cast<size_t>(start), static_cast<size_t>(length)},
                       direction == UBIDI_RTL});
      }
      return;
    }
    const size_t lineStart = from;
    levels_.clear();
    while (from < to) {
      if (!partAt(from, &partEnd)) return refused();
      const size_t end = std::min(to, static_cast<size_t>(partEnd));
      ubidi_setLine(paragraph_, static_cast<int32_t>(from), static_cast<int32_t>(end), line_, &status);
      const UBiDiLevel* levels = ubidi_getLevels(line_, &status);
      if (U_FAILURE(status) || !levels) return refused();
      levels_.insert(levels_.end(), levels, levels + (end - from));
      from = end;
    }
    visual_.resize(levels_.size());
    ubidi_reorderVisual(levels_.data(), static_cast<int32_t>(levels_.size()), visual_.data());
    // Runs: characters side by side in one direction and in text order.
    for (size_t v = 0; v < visual_.size();) {
      const size_t first = static_cast<size_t>(visual_[v]);
      const bool rtl = levels_[first] & 1;
      size_t last = first;
      for (++v; v < visual_.size(); ++v) {
        const size_t next = static_cast<size_t>(visual_[v]);
        if ((levels_[next] & 1) != rtl || next != (rtl ? last - 1 : last + 1)) break;
        last = next;
      }
      const size_t low = std::min(first, last);
      out.push_back({{offset + lineStart + low, std::max(first, last) - low + 1}, rtl});
    }
  }

 private:
  static std::unique_ptr<Bidi>& Spare() {
    thread_local std::unique_ptr<Bidi> spare;
    return spare;
  }

  UBiDi* paragraph_;
  UBiDi* line_;
  int32_t part_ = 0;  // ICU's paragraph the last line ended in
  // A line across parts: its levels, and its characters in visual order.
  std::vector<UBiDiLevel> levels_;
  std::vector<int32_t> visual_;
};

bool Truncates(LineBreakMode mode) {
  return mode == LineBreakMode::kTruncateHead || mode == LineBreakMode::kTruncateTail ||
         mode == LineBreakMode::kTruncateMiddle;
}

struct TextLayout::Line {
  size_t start = 0;
  size_t end = 0;        // range end: trailing spaces and line break included
  size_t shownEnd = 0;   // line break left out
  size_t contentEnd = 0; // trailing spaces left out
  bool first = false;    // first line of its paragraph
  const ParagraphStyle* style = nullptr;
  TextAlignment alignment = TextAlignment::kLeft;
  bool rightToLeft = false;  // the paragraph's direction
  size_t runsBegin = 0, runsEnd = 0;  // in runs_
  bool truncated = false;
  double ellipsisWidth = 0;
  graphics::Font ellipsisFont;
  double hyphenWidth = 0;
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
  std::unique_ptr<Bidi> bidi;  // borrowed for the first paragraph that needs it
  Breaks breaks;  // of the paragraph being broken, when it needs them
  for (size_t paragraph = 0; paragraph < n;) {
    size_t paragraphEnd = paragraph;
    while (paragraphEnd < n && !IsLineBreak(s[paragraphEnd])) ++paragraphEnd;
    size_t next = paragraphEnd;
    if (next < n) next += s[next] == u'\r' && next + 1 < n && s[next + 1] == u'\n' ? 2 : 1;
    const Attributes& attributes = text_.attributesAt(paragraph);
    const ParagraphStyle* style = attributes.paragraphStyle ? &*attributes.paragraphStyle : nullptr;
    LineBreakMode mode = style && style->lineBreakMode ? *style->lineBreakMode : options_.lineBreakMode;
    TextAlignment alignment = style && style->alignment ? *style->alignment : options_.alignment;
    bool reorder = bidi_ && MayReorder(s, paragraph, paragraphEnd);
    if (reorder) {
      if (!bidi) bidi = Bidi::Borrow();
      reorder = bidi->setParagraph(std::u16string_view(s).substr(paragraph, paragraphEnd - paragraph));
    }
    const bool rightToLeft = reorder && bidi->rightToLeft();
    // Break opportunities, found when a line first needs them.
    breaks.from = paragraph;
    breaks.to = paragraphEnd;
    breaks.kind = Breaks::Kind::kUnknown;
    Breaks* opportunities = mode != LineBreakMode::kCharWrap ? &breaks : nullptr;
    bool stop = false;
    size_t start = paragraph;
    do {
      Line line;
      line.start = start;
      line.first = start == paragraph;
      line.style = style;
      line.alignment = alignment;
      line.rightToLeft = rightToLeft;
      double indent = style ? Finite(line.first ? style->firstLineHeadIndent : style->headIndent) : 0;
      double available = options_.width - indent;
      size_t end = start < paragraphEnd ? breakLine(start, paragraphEnd, available, opportunities, &line.hyphenWidth)
                                        : paragraphEnd;
      line.shownEnd = end;
      line.end = end == paragraphEnd ? next : end;
      if (limit && lines.size() + 1 == limit && line.end < n) {
        stop = true;
        if (Truncates(mode)) {
          line.hyphenWidth = 0;
          truncate(line, paragraphEnd, available, measurer);
        }
      }
      line.contentEnd = line.shownEnd;
      if (!line.truncated && end < paragraphEnd && end > start && IsNoBreakSpace(s[end - 1])) --line.contentEnd;
      while (line.contentEnd > line.start && IsSpace(s[line.contentEnd - 1])) --line.contentEnd;
      line.runsBegin = runs_.size();
      if (reorder && line.shownEnd > line.start) {
        bidi->line(line.start - paragraph, line.shownEnd - paragraph, paragraph, runs_);
      }
      line.runsEnd = runs_.size();
      // Grown as runs_ is.
      if (runsInTextOrder_.capacity() < runs_.size()) runsInTextOrder_.reserve(runs_.capacity());
      for (size_t r = line.runsBegin; r < line.runsEnd; ++r) runsInTextOrder_.push_back(r);
      // A left-to-right line shows its runs in text order, a right-to-left
      // one mostly in reverse: only a line with nested levels needs a sort.
      auto inText = runsInTextOrder_.begin() + static_cast<std::ptrdiff_t>(line.runsBegin);
      auto before = [&](size_t a, size_t b) { return runs_[a].range.location < runs_[b].range.location; };
      if (!std::is_sorted(inText, runsInTextOrder_.end(), before)) {
        std::reverse(inText, runsInTextOrder_.end());
        if (!std::is_sorted(inText, runsInTextOrder_.end(), before)) std::sort(inText, runsInTextOrder_.end(), before);
      }
      lines.push_back(line);
      start = end;
    } while (!stop && start < paragraphEnd);
    if (stop) break;
    paragraph = next;
  }
  if (bidi) Bidi::GiveBack(std::move(bidi));
  place(lines, measurer);
}

void TextLayout::measure(TextMeasurer& measurer) {
  const std::u16string& s = text_.string();
  advances_.assign(s.size(), 0.0);
  x_.resize(s.size());  // set for the units shown
  // The runs as stored: no list to build on this path.
  const auto& runs = text_.runs_;
  pieces_.reserve(runs.size());
  size_t special = s.size();  // the first character past the simple ones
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
    if (count < piece.end - piece.start) special = std::min(special, piece.start + count);  // unseen
    std::optional<double> space;  // measured at the first tab
    for (size_t k = 0; k < count; ++k) {
      double a = measured[k];
      char16_t c = s[piece.start + k];
      if (c >= kFirstSpecial) special = std::min(special, piece.start + k);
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
      if (c == kSoftHyphen && piece.hyphen == 0) {
        std::vector<double> m = measurer.advances(kHyphen, *piece.font);
        piece.hyphen = m.empty() ? 0 : NonNegative(m[0]);
      }
      advances_[piece.start + k] = a;
    }
    pieces_.push_back(piece);
  }

  // Clusters and directions need a look only past the simple characters.
  bool clusters = false;
  for (size_t i = special; i < s.size() && !(clusters && bidi_);) {
    if (s[i] < kFirstSpecial) {
      ++i;
      continue;
    }
    size_t units;
    char32_t c = CodePointAt(s, i, &units);
    clusters = clusters || MayCluster(c);
    bidi_ = bidi_ || MayReorder(c);
    i += units;
  }
  UBreakIterator* breaks = clusters && s.size() <= static_cast<size_t>(INT32_MAX) ? CharacterBreaks() : nullptr;
  if (breaks) {
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(breaks, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &status);
    if (U_SUCCESS(status)) {
      continues_.assign(s.size(), true);
      for (int32_t b = ubrk_first(breaks); b != UBRK_DONE && static_cast<size_t>(b) < s.size(); b = ubrk_next(breaks)) {
        continues_[b] = false;
      }
    }
    // The iterator outlives the text.
    ubrk_setText(breaks, nullptr, 0, &status);
  }
}

size_t TextLayout::clusterEnd(size_t i, size_t end) const {
  size_t units;
  CodePointAt(text_.string(), i, &units);
  size_t j = std::min(i + units, end);
  if (!continues_.empty()) {
    while (j < end && continues_[j]) ++j;
  }
  return j;
}

double TextLayout::advance(size_t from, size_t to) const {
  double sum = advances_[from];
  for (size_t i = from + 1; i < to; ++i) sum += advances_[i];
  return sum;
}

void TextLayout::findBreaks(Breaks& breaks) const {
  const std::u16string& s = text_.string();
  const size_t from = breaks.from, to = breaks.to;
  if (IsOrdinary(std::u16string_view(s).substr(from, to - from))) {
    breaks.kind = Breaks::Kind::kOrdinary;
    return;
  }
  breaks.kind = Breaks::Kind::kUnicode;
  breaks.allowed.assign(to - from + 1, false);
  UBreakIterator* lines = to - from <= static_cast<size_t>(INT32_MAX) ? BreakIterator(UBRK_LINE) : nullptr;
  if (!lines) return;
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(lines, reinterpret_cast<const UChar*>(s.data() + from), static_cast<int32_t>(to - from), &status);
  if (U_SUCCESS(status)) {
    for (int32_t b = ubrk_first(lines); b != UBRK_DONE; b = ubrk_next(lines)) breaks.allowed[static_cast<size_t>(b)] = true;
  }
  // The iterator outlives the text.
  ubrk_setText(lines, nullptr, 0, &status);
}

bool TextLayout::breakAllowed(const Breaks& breaks, size_t k) const {
  return breaks.kind == Breaks::Kind::kOrdinary ? OrdinaryBreakBefore(text_.string(), k) : breaks.allowed[k - breaks.from];
}

double TextLayout::hyphenWidthAt(size_t index) const {
  auto it = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.end <= index; });
  return it != pieces_.end() ? it->hyphen : 0;
}

// The end of the line that starts at `start`: at least one cluster, then
// as many as fit, ending at the last break opportunity before what does
// not fit (else between clusters); spaces never overflow (they hang at the
// end), a hyphen shown at a soft hyphen must fit (but on a line of one
// cluster), and no line starts with a soft hyphen it could have ended at.
size_t TextLayout::breakLine(size_t start, size_t end, double available, Breaks* breaks, double* hyphen) const {
  const std::u16string& s = text_.string();
  *hyphen = 0;
  double x = 0;
  const bool clustered = !continues_.empty();
  // Between the clusters before `i` (the line `x` wide) and the one from
  // `i` to `next`, which does not fit.
  auto betweenClusters = [&](size_t i, size_t next) {
    if (next == i + 1 && IsNoBreakSpace(s[i])) return next;
    if (s[i - 1] != kSoftHyphen) return i;
    // The line ends at a soft hyphen, which shows its hyphen. Where that
    // does not fit, the cluster before it moves down too, as Pango breaks:
    // ending before the soft hyphen would show no hyphen and start the
    // next line with it (a line of the hyphen alone, where little fits).
    const double h = hyphenWidthAt(i - 1);
    if (x + h > available + kSlack && i - 1 > start) {
      size_t before = CodePointStart(s, i - 2);
      while (clustered && before > start && continues_[before]) before = CodePointStart(s, before - 1);
      if (before > start) return before;
    }
    // A line of one cluster keeps it, and its hyphen stands out.
    *hyphen = h;
    return i;
  };
  for (size_t i = start; i < end;) {
    size_t units;
    CodePointAt(s, i, &units);
    size_t next = i + units;
    double width = advances_[i] + (units == 2 ? advances_[i + 1] : 0);
    while (clustered && next < end && continues_[next]) width += advances_[next++];
    const bool space = next == i + 1 && IsSpace(s[i]);
    if (!space && i > start && x + width > available + kSlack) {
      if (!breaks) return betweenClusters(i, next);
      if (breaks->kind == Breaks::Kind::kUnknown) findBreaks(*breaks);
      // Spaces the cluster opens with hang too, when the rules part them
      // from the marks on them.
      size_t k = i;
      while (k < next && IsSpace(s[k])) ++k;
      if (k > i && k < end && breakAllowed(*breaks, k)) return k;
      // The last opportunity before it, where the hyphen a soft hyphen
      // shows fits.
      double at = x;  // where position k is
      for (k = i; k > start; at -= advances_[--k]) {
        if (!breakAllowed(*breaks, k)) continue;
        if (s[k - 1] != kSoftHyphen) return k;
        if (double h = hyphenWidthAt(k - 1); at + h <= available + kSlack) {
          *hyphen = h;
          return k;
        }
      }
      return betweenClusters(i, next);
    }
    x += width;
    i = next;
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
      size_t next = clusterEnd(i, paragraphEnd);
      double width = advance(i, next);
      if (x + width + ellipsis > available + kSlack) break;
      x += width;
      i = next;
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
    const double trailing = cursor - content;  // spaces hanging off the end
    content += line.ellipsisWidth + line.hyphenWidth;
    double indent = line.style ? Finite(line.first ? line.style->firstLineHeadIndent
                                                   : line.style->headIndent)
                               : 0;
    double available = options_.width - indent;
    // A right-to-left line's head is at the right: its indent is there, and
    // its ellipsis and hanging spaces at the left.
    double x = line.rightToLeft ? 0 : indent;
    if (std::isfinite(available) && available > content) {
      x += (available - content) * AlignmentFactor(line.alignment, line.rightToLeft);
    }
    const double shift = x + (line.rightToLeft ? line.ellipsisWidth + line.hyphenWidth - trailing : 0);
    if (line.runsEnd > line.runsBegin) {
      // Visual order: run by run from the left, a right-to-left one from
      // its last character.
      double left = 0;
      for (size_t r = line.runsBegin; r < line.runsEnd; ++r) {
        const Range& range = runs_[r].range;
        if (!runs_[r].rightToLeft) {
          for (size_t i = range.location; i < range.end(); ++i) {
            x_[i] = left;
            left += advances_[i];
          }
        } else {
          for (size_t i = range.end(); i-- > range.location;) {
            x_[i] = left;
            left += advances_[i];
          }
        }
      }
    }
    if (shift != 0) {
      for (size_t i = line.start; i < line.shownEnd; ++i) x_[i] += shift;
    }
    extents_.push_back({line.shownEnd, shift + cursor, line.runsBegin, line.runsEnd});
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
    fragment.hyphenWidth = line.hyphenWidth;
    fragment.rightToLeft = line.rightToLeft;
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
  double x0, x1;
  if (extents_[l].runsEnd > extents_[l].runsBegin) {
    x0 = kInfinity;
    x1 = -kInfinity;
    for (size_t i = a; i < b; ++i) {
      x0 = std::min(x0, x_[i]);
      x1 = std::max(x1, x_[i] + advances_[i]);
    }
  } else {
    x0 = x_[a];
    x1 = b < extents_[l].shownEnd ? x_[b] : extents_[l].endX;
  }
  if (x1 <= x0) return std::nullopt;
  return graphics::Rect(x0, line.rect.origin.y, x1 - x0, line.rect.size.height);
}

std::span<const DirectionRun> TextLayout::directionRuns(size_t l) const {
  if (l >= extents_.size()) return {};
  return std::span<const DirectionRun>(runs_).subspan(extents_[l].runsBegin,
                                                      extents_[l].runsEnd - extents_[l].runsBegin);
}

void TextLayout::directionRunsOver(size_t l, Range range, std::vector<size_t>& out) const {
  out.clear();
  if (l >= extents_.size() || range.length == 0) return;
  const size_t begin = extents_[l].runsBegin;
  auto first = runsInTextOrder_.begin() + static_cast<std::ptrdiff_t>(begin);
  auto last = runsInTextOrder_.begin() + static_cast<std::ptrdiff_t>(extents_[l].runsEnd);
  // The runs tile the line in text order: from the first ending past the
  // range's start, while they start before its end.
  auto it = std::partition_point(first, last, [&](size_t r) { return runs_[r].range.end() <= range.location; });
  for (; it != last && runs_[*it].range.location < range.end(); ++it) {
    if (runs_[*it].range.length > 0) out.push_back(*it - begin);
  }
  std::sort(out.begin(), out.end());
}

std::optional<size_t> TextLayout::indexAtPoint(graphics::Point point) const {
  if (lines_.empty() || std::isnan(point.x) || std::isnan(point.y)) return std::nullopt;
  size_t l = 0;
  while (l + 1 < lines_.size() && point.y >= lines_[l].rect.maxY()) ++l;
  const LineFragment& line = lines_[l];
  const std::u16string& s = text_.string();
  size_t start = line.range.location, end = extents_[l].shownEnd;
  if (start >= end) return start < s.size() ? std::optional<size_t>(start) : std::nullopt;
  if (extents_[l].runsEnd > extents_[l].runsBegin) {
    // Reordered: the character under the point, else the nearest.
    size_t nearest = start;
    double distance = kInfinity;
    for (size_t i = start; i < end;) {
      size_t units;
      CodePointAt(s, i, &units);
      double left = x_[i], right = left + advance(i, std::min(i + units, end));
      if (point.x >= left && point.x < right) return i;
      double d = point.x < left ? left - point.x : point.x - right;
      if (d < distance) {
        distance = d;
        nearest = i;
      }
      i += units;
    }
    return nearest;
  }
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
