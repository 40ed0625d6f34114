// Message content (node trees the script parsed) to attributed text.
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/content/content_renderer.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/content/spoiler_tag.h"
#include "chat/content/text_highlight.h"
#include "chat/images/emoji_view.h"
#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {
namespace {

using foundation::Dictionary;
using foundation::Value;
using text::AttributedString;
using text::Attributes;

constexpr double kTextSize = 15;
// Node trees come from the script; deeper ones than a Value may hold (or a
// cycle built in code) stop here instead of exhausting the stack.
constexpr int kMaxDepth = Value::kMaxDepth;

graphics::Color DefaultTextColor(bool dark) {
  return dark ? graphics::Color::White().withAlpha(0.7f) : primary400Color();
}

graphics::Font CodeFont() { return scaledFontWithName("Courier", kTextSize); }

text::BackgroundBorder Pill(graphics::Color fill) { return {fill, 0}; }

// "jumboable" and the like count when present, whatever the value.
bool Has(const Dictionary& node, std::string_view key) { return node.contains(key); }

// Present and not null.
const Value* Given(const Dictionary& node, std::string_view key) {
  const Value* value = node.find(key);
  return value && !value->isNull() ? value : nullptr;
}

// A dictionary of the given entries, copying each value once (the entries
// of MakeDictionary's list are copies themselves).
Value Payload(std::initializer_list<std::pair<std::string_view, const Value&>> entries) {
  Value out = Value::NewDictionary();
  for (const auto& [key, value] : entries) out.dictionary()->set(key, value);
  return out;
}

std::string StringOf(const Value& value) {
  const std::string* s = value.string();
  return s ? *s : std::string();
}

// What the log may show of a node: its type, never its text.
std::string TypeForLog(const Value& node) {
  constexpr size_t kLongest = 64;
  if (!node.isDictionary()) return "(not a dictionary)";
  const Value& type = node["type"];
  if (const std::string* s = type.string()) return s->size() <= kLongest ? *s : s->substr(0, kLongest) + "...";
  return type.isNull() ? "(no type)" : "(type not a string)";
}

using Set = std::shared_ptr<const Attributes>;

const Set& EmptySet() {
  static const auto* empty = new Set(std::make_shared<const Attributes>());
  return *empty;
}

enum class NodeType {
  kCodeBlock, kParagraph, kText, kStrong, kEm, kUnderline, kLink, kMention, kNewline, kStrikethrough,
  kInlineCode, kCustomEmoji, kEmoji, kSpoiler, kHighlight, kUnknown,
};

NodeType TypeOf(std::string_view type) {
  static constexpr std::pair<std::string_view, NodeType> kTypes[] = {
      {"codeBlock", NodeType::kCodeBlock}, {"paragraph", NodeType::kParagraph},
      {"text", NodeType::kText},           {"strong", NodeType::kStrong},
      {"em", NodeType::kEm},               {"u", NodeType::kUnderline},
      {"link", NodeType::kLink},           {"mention", NodeType::kMention},
      {"channel", NodeType::kMention},     {"newline", NodeType::kNewline},
      {"s", NodeType::kStrikethrough},     {"inlineCode", NodeType::kInlineCode},
      {"customEmoji", NodeType::kCustomEmoji}, {"emoji", NodeType::kEmoji},
      {"spoiler", NodeType::kSpoiler},     {"highlight", NodeType::kHighlight},
  };
  for (const auto& [name, kind] : kTypes) {
    if (name == type) return kind;
  }
  return NodeType::kUnknown;
}

// What a node adds to the attributes it inherits when that depends on
// nothing but them and the options.
enum class Derived { kText, kStrong, kEm, kUnderline, kStrikethrough, kInlineCode, kEmoji, kJumboEmoji, kHighlight };

// The sets `derived` made last, with what they were made from; a few cover
// the kinds of a message. Each entry keeps its parent alive, so a parent's
// address names that set alone.
struct RecentSet {
  Set parent;
  Derived kind = Derived::kText;
  Set result;
  uint64_t call = 0;  // the last call that used it
};
struct RecentSets {
  std::array<RecentSet, 16> sets;
  // What each set added, apart: the search reads only the small entries.
  std::array<Attributes, 16> added;
  size_t next = 0;
  uint64_t calls = 0;
  // The last spoiler look made (see spoilerLook), kept so that the sets
  // derived from it are met again by later calls.
  Set spoilerLook;
  bool spoilerLookDark = false;
};

RecentSets& Recent() {
  thread_local RecentSets recent;
  return recent;
}

// `added` over `result` (see createAttributes), in place.
void MergeInto(Attributes& result, const Attributes& added) {
  if (result.revealed) {
    result.revealed->add(added);
    if (added.font) result.font = added.font;
  } else {
    result.add(added);
  }
}

enum class FontKind { kRegular, kBold, kItalic, kMedium, kCode, kSpacer, kJumbo, kCount };

using Tag = std::shared_ptr<const text::Highlight>;

// Attributes as passed down the tree: a set, or below a spoiler the set
// without the spoiler's tag plus the tag. Nodes derive their sets from the
// set alone (what they add never depends on the tag), so below spoilers
// too the derived sets are shared and kept like any other; the tag goes in
// when a run or a node that needs the whole takes them.
struct Styled {
  // Null while a link's or mention's own attributes are only `pending`.
  mutable Set set;
  // None: `set` is whole. The spoiler node holds its tag while its content
  // renders, the only time a Styled lives: pointing to it spares a count
  // change (an atomic operation) per copy.
  const Tag* tag = nullptr;
  // Made for one node (a link, a mention; holding a tag): no other node
  // meets it, so what is derived from it is not kept.
  bool own = false;
  // The own attributes, in the node's frame: most are only derived from
  // (by the text inside), so they become a set only when taken whole.
  Attributes* pending = nullptr;

  const Attributes& value() const { return set ? *set : *pending; }
  // The set, made from `pending` the first time.
  const Set& shared() const {
    if (!set) set = std::make_shared<const Attributes>(std::move(*pending));
    return set;
  }
};

// What the nodes of one level inherit.
class Inherited {
 public:
  explicit Inherited(const Styled& styled) : styled_(styled) {}
  Inherited(const Inherited&) = delete;
  Inherited& operator=(const Inherited&) = delete;

  const Styled& styled() const { return styled_; }
  // The whole attributes.
  const Attributes& operator*() const {
    if (!styled_.tag) return styled_.value();
    if (!whole_) {
      whole_ = *styled_.set;
      whole_->highlight = *styled_.tag;
    }
    return *whole_;
  }
  const Attributes* operator->() const { return &**this; }

 private:
  const Styled& styled_;
  mutable std::optional<Attributes> whole_;
};

class Renderer {
 public:
  explicit Renderer(const ContentOptions& options)
      : options_(options), textColor_(DefaultTextColor(options.dark)), call_(++Recent().calls) {}

  AttributedString render(const Value& content, const Attributes& inherited) {
    AttributedString out;
    const Styled root{inherited.empty() ? EmptySet() : std::make_shared<const Attributes>(inherited), nullptr};
    renderInto(content, Inherited(root), 0, out);
    return out;
  }

 private:
  // Appends to `out` directly: nested strings would cost an allocation
  // and a copy per level. Attribute sets are shared: a run holds the set of
  // its node, and nodes that add nothing pass their parent's on.
  void renderInto(const Value& content, const Inherited& inherited, int depth, AttributedString& out) {
    if (const std::string* s = content.string()) {
      out.append(*s, plain());
      return;
    }
    const foundation::Array* nodes = content.array();
    if (!nodes) return;
    if (depth >= kMaxDepth) {
      foundation::Log(foundation::LogLevel::kWarning, "message content nested too deeply: cut off");
      return;
    }
    const size_t start = out.length();
    for (size_t i = 0; i < nodes->size(); ++i) {
      const Value& node = (*nodes)[i];
      const Dictionary* dict = node.dictionary();
      if (!dict || !renderNode(*dict, *nodes, i, inherited, depth, start, out)) {
        foundation::Log(foundation::LogLevel::kWarning, "unknown node: " + TypeForLog(node));
      }
    }
  }

  // A string "content" ignores the inherited attributes.
  const Set& plain() {
    if (!plain_) {
      Attributes attributes;
      attributes.foregroundColor = textColor_;
      attributes.font = font(FontKind::kRegular);
      plain_ = std::make_shared<const Attributes>(std::move(attributes));
    }
    return plain_;
  }

  // The whole set: with the tag in, below a spoiler. Runs in a row below
  // one spoiler share it.
  const Set& whole(const Styled& styled) {
    if (!styled.tag) return styled.shared();
    if (whole_.set != styled.set || whole_.tag != styled.tag->get()) {
      auto set = std::make_shared<Attributes>(*styled.set);
      set->highlight = *styled.tag;
      whole_.set = styled.set;
      whole_.tag = styled.tag->get();
      whole_.whole = std::move(set);
    }
    return whole_.whole;
  }

  // A string content as one run with `attributes`, an array rendered with
  // them, anything else nothing.
  void runOrNodes(const Value& content, const Styled& attributes, int depth, AttributedString& out) {
    if (const std::string* s = content.string()) {
      out.append(*s, whole(attributes));
    } else if (content.isArray()) {
      renderInto(content, Inherited(attributes), depth + 1, out);
    }
  }

  bool renderNode(const Dictionary& node, const foundation::Array& siblings, size_t index, const Inherited& inherited,
                  int depth, size_t start, AttributedString& out) {
    // Every node reads both: one pass over its entries instead of two
    // searches (keys are unique, so the first match is the one).
    const Value* typeValue = nullptr;
    const Value* contentValue = nullptr;
    for (const auto& [key, value] : node) {
      if (key == "type") {
        typeValue = &value;
      } else if (key == "content") {
        contentValue = &value;
      } else {
        continue;
      }
      if (typeValue && contentValue) break;
    }
    const std::string* typePtr = typeValue ? typeValue->string() : nullptr;
    if (!typePtr) return false;
    const Value& content = contentValue ? *contentValue : node.get("content");
    auto nested = [&](const Styled& attributes) { renderInto(content, Inherited(attributes), depth + 1, out); };

    switch (TypeOf(*typePtr)) {
      case NodeType::kCodeBlock:
        codeBlock(StringOf(content), siblings, index, *inherited, out.length() > start, out);
        break;
      case NodeType::kParagraph:
        renderInto(content, inherited, depth + 1, out);
        out.append("\n", whole(inherited.styled()));
        if (index + 1 < siblings.size()) out.append("\n", whole(inherited.styled()));
        break;
      case NodeType::kText: runOrNodes(content, derived(inherited, Derived::kText), depth, out); break;
      case NodeType::kStrong: nested(derived(inherited, Derived::kStrong)); break;
      case NodeType::kEm: nested(derived(inherited, Derived::kEm)); break;
      case NodeType::kUnderline: nested(derived(inherited, Derived::kUnderline)); break;
      case NodeType::kLink: {
        Attributes own = Merged(inherited.styled(), linkAttributes(node));
        nested({nullptr, nullptr, true, &own});
        break;
      }
      case NodeType::kMention: {
        Attributes own = Merged(inherited.styled(), mentionAttributes(node));
        nested({nullptr, nullptr, true, &own});
        break;
      }
      case NodeType::kNewline: out.append("\n", Set()); break;
      case NodeType::kStrikethrough: nested(derived(inherited, Derived::kStrikethrough)); break;
      case NodeType::kInlineCode: runOrNodes(content, derived(inherited, Derived::kInlineCode), depth, out); break;
      case NodeType::kCustomEmoji: customEmoji(node, *inherited, out); break;
      case NodeType::kEmoji: emoji(node, inherited, depth, out); break;
      case NodeType::kSpoiler: {
        const Tag tag = CVNSpoilerTag::highlight();
        const Styled spoiler{spoilerLook(inherited.styled().value().font), &tag};
        renderInto(content, Inherited(spoiler), depth + 1, out);
        break;
      }
      case NodeType::kHighlight:
        out.append(StringOf(content), whole(derived(inherited, Derived::kHighlight)));
        break;
      case NodeType::kUnknown: return false;
    }
    return true;
  }

  static Set Merged(const Attributes& inherited, const Attributes& added) {
    auto merged = std::make_shared<Attributes>(inherited);
    MergeInto(*merged, added);
    return merged;
  }

  // The same from the whole of `inherited`, without making the whole first;
  // as a value (see Styled::pending).
  static Attributes Merged(const Styled& inherited, const Attributes& added) {
    Attributes merged = inherited.value();
    if (inherited.tag) merged.highlight = *inherited.tag;
    MergeInto(merged, added);
    return merged;
  }

  // The inherited attributes with what `kind` adds.
  Styled derived(const Inherited& inherited, Derived kind) {
    const Styled& from = inherited.styled();
    // What a highlight adds holds the tag: made from the whole.
    if (from.own || (from.tag && kind == Derived::kHighlight)) {
      Attributes added = additions(*inherited, kind);
      if (added.empty()) {
        from.shared();  // once, for `from` and the copy alike
        return from;
      }
      return {Merged(*inherited, added), nullptr, true};
    }
    return {derived(from.set, kind), from.tag};
  }

  // `parent` with what `kind` adds: `parent` itself when that is nothing,
  // else a set made once and kept for later nodes and calls on this thread
  // (runs of one kind then share it; sets are immutable).
  Set derived(const Set& parent, Derived kind) {
    RecentSets& recent = Recent();
    RecentSet* found = nullptr;
    for (RecentSet& entry : recent.sets) {
      if (entry.parent == parent && entry.kind == kind) {
        // Made in this call: made from these very options and fonts.
        if (entry.call == call_) return entry.result;
        found = &entry;
        break;
      }
    }
    Attributes added = additions(*parent, kind);
    if (added.empty()) return parent;
    if (found && recent.added[found - recent.sets.data()] == added) {
      found->call = call_;
      return found->result;
    }
    Set result = Merged(*parent, added);
    const size_t slot = found ? found - recent.sets.data() : recent.next++ % recent.sets.size();
    recent.sets[slot] = {parent, kind, result, call_};
    recent.added[slot] = std::move(added);
    return result;
  }

  Attributes additions(const Attributes& inherited, Derived kind) {
    Attributes a;
    switch (kind) {
      case Derived::kText: return textAttributes(inherited);
      case Derived::kStrong: a.font = font(FontKind::kBold); break;
      case Derived::kEm: a.font = font(FontKind::kItalic); break;
      case Derived::kUnderline: a.underline = text::Decoration{1, std::nullopt, textColor_}; break;
      case Derived::kStrikethrough: a.strikethrough = text::Decoration{1, std::nullopt, textColor_}; break;
      case Derived::kInlineCode:
        a.font = font(FontKind::kCode);
        a.foregroundColor = textColor_;
        a.backgroundBorder = Pill(options_.dark ? primary630Color() : primary100Color());
        break;
      case Derived::kEmoji:
      case Derived::kJumboEmoji:
        a.font = font(kind == Derived::kEmoji ? FontKind::kRegular : FontKind::kJumbo);
        a.foregroundColor = textColor_;
        break;
      case Derived::kHighlight:
        // Only the pill: a copy of the inherited attributes would carry a
        // spoiler's clear colour into the revealed form. Revealed, the run
        // needs a colour as text has.
        a.backgroundBorder = Pill(statusYellowColor().withAlpha(0.3f));
        if (inherited.revealed) a.foregroundColor = textAttributes(inherited).foregroundColor;
        break;
    }
    return a;
  }

  Attributes textAttributes(const Attributes& inherited) {
    Attributes a;
    bool inheritsColor = inherited.foregroundColor &&
                         (!inherited.revealed || inherited.revealed->foregroundColor);
    if (!inheritsColor) a.foregroundColor = options_.textColor.value_or(textColor_);
    if (!inherited.font) a.font = font(FontKind::kRegular);
    return a;
  }

  Attributes linkAttributes(const Dictionary& node) {
    Attributes a;
    a.foregroundColor = options_.linkColor;
    a.font = font(FontKind::kRegular);
    const Value& target = node.get("target");
    Value payload;
    if (const Dictionary* context = node.get("context").dictionary()) {
      if (const std::string* key = target.string()) {
        if (const Value* entry = context->find(*key)) payload = *entry;
      }
      if (const Value* colorString = Given(*context, "colorString")) {
        // One the converter cannot read keeps the option's colour.
        if (auto color = ui::script::ToColor(*colorString)) a.foregroundColor = color;
      }
      if (Has(*context, "medium")) a.font = font(FontKind::kMedium);
    }
    // A context without an entry for the target would post nothing useful.
    if (payload.isNull()) payload = Payload({{"url", target}});
    a.highlight = CVNTextHighlight::highlightWithNotificationName("didTapLink", payload, "didLongPressLink", payload);
    return a;
  }

  Attributes mentionAttributes(const Dictionary& node) const {
    graphics::Color color = brandColor();
    if (const Value* given = node.find("color")) {
      int64_t value = given->toInt64().value_or(0);
      if (value >= 1) {
        uint32_t argb = 0xFF000000u | (static_cast<uint32_t>(value) & 0xFFFFFFu);
        color = ui::script::ToColor(Value(argb)).value_or(color);
      }
    }
    Attributes a;
    a.foregroundColor = color;
    if (!options_.mentioned) a.backgroundBorder = Pill(color.withAlpha(0.1f));
    const Value* guildId = Given(node, "guildId");
    const Value* channelId = Given(node, "channelId");
    const Value* userId = Given(node, "userId");
    if (guildId && channelId) {
      a.highlight = CVNTextHighlight::highlightWithNotificationName(
          "didTapChannel", Payload({{"guildId", *guildId}, {"channelId", *channelId}}));
    } else if (userId) {
      a.highlight = CVNTextHighlight::highlightWithNotificationName(
          "didTapMention", Payload({{"userId", *userId}}));
    }
    return a;
  }

  void emoji(const Dictionary& node, const Inherited& inherited, int depth, AttributedString& out) {
    const std::string* surrogate = node.get("surrogate").string();
    const bool hasSurrogate = surrogate && !surrogate->empty();
    const Styled merged =
        derived(inherited, Has(node, "jumboable") && hasSurrogate ? Derived::kJumboEmoji : Derived::kEmoji);
    const Value& content = node.get("content");
    if (!hasSurrogate && content.isArray()) {
      renderInto(content, Inherited(merged), depth + 1, out);
    } else if (hasSurrogate) {
      out.append(*surrogate, whole(merged));
    } else if (const std::string* s = content.string()) {
      out.append(*s, whole(merged));
    }
  }

  static AttributedString AttachmentString(std::shared_ptr<ui::View> view, double side, double fontSize) {
    text::Attachment attachment;
    attachment.setContent<ui::View>(std::move(view));
    attachment.contentMode = static_cast<int>(ui::ContentMode::kCenter);
    attachment.size = {side, side};
    attachment.alignmentFont = primaryRegularFontOfSize(fontSize);
    attachment.centeredVertically = true;
    Attributes a;
    a.attachment = std::move(attachment);
    return AttributedString(std::u16string(1, u'\uFFFC'), a);
  }

  void customEmoji(const Dictionary& node, const Attributes& inherited, AttributedString& out) {
    bool jumbo = Has(node, "jumboable");
    double side = jumbo ? 32 : 18;
    double fontSize = jumbo ? 30 : kTextSize;
    std::string url = StringOf(node.get(options_.animateEmoji ? "src" : "frozenSrc"));
    AttributedString emoji = AttachmentString(CVNEmojiView::initWithURL(url, {side, side}), side, fontSize);
    if (!inherited.revealed) {
      out.append(emoji);
      return;
    }
    // Hidden: a square of the spoiler's colour stands in until the reveal
    // puts the emoji back.
    for (const text::AttributeRun& run : emoji.runs(emoji.wholeRange(), text::Direction::kReverse)) {
      auto square = ui::Make<ui::View>();
      square->setFrame({0, 0, side, side});
      square->setBackgroundColor(options_.dark ? primary700Color() : primary300Color());
      AttributedString placeholder = AttachmentString(square, side, fontSize);
      placeholder.addAttributes(content::createAttributes(inherited, run.attributes()), placeholder.wholeRange());
      out.append(placeholder);
    }
  }

  // A spoiler's attributes but its tag (each spoiler has a tag of its own):
  // one set for the spoilers of one font and theme.
  const Set& spoilerLook(const std::optional<graphics::Font>& inheritedFont) {
    const graphics::Font& spoilerFont = inheritedFont ? *inheritedFont : font(FontKind::kRegular);
    RecentSets& recent = Recent();
    Set& look = recent.spoilerLook;
    if (!look || look->font != spoilerFont || recent.spoilerLookDark != options_.dark) {
      Attributes a;
      a.font = spoilerFont;
      a.foregroundColor = graphics::Color::Clear();
      a.backgroundBorder = Pill(options_.dark ? primary700Color() : primary300Color());
      Attributes revealed;
      revealed.backgroundBorder = Pill(graphics::Color{options_.dark ? 1.0f : 0.0f, options_.dark ? 1.0f : 0.0f,
                                                       options_.dark ? 1.0f : 0.0f, 0.1f});
      revealed.font = spoilerFont;
      a.revealed = std::move(revealed);
      look = std::make_shared<const Attributes>(std::move(a));
      recent.spoilerLookDark = options_.dark;
    }
    return look;
  }

  void codeBlock(const std::string& code, const foundation::Array& siblings, size_t index,
                 const Attributes& inherited, bool afterText, AttributedString& out) {
    // "The string built so far" is this array's.
    if (afterText) out.append("\n", Set());
    if (!spacer_) {
      Attributes spacer;
      spacer.font = font(FontKind::kSpacer);
      spacer_ = std::make_shared<const Attributes>(std::move(spacer));
    }
    out.append("\n", spacer_);
    out.append(content::attributedStringForCodeBlock(code, options_.dark, inherited));
    out.append("\n", Set());
    bool newlineNext = index + 1 < siblings.size() && siblings[index + 1]["type"] == Value("newline");
    if (!newlineNext) out.append("\n", spacer_);
  }

  // Fonts are made once per call: each theme font looks up its face.
  const graphics::Font& font(FontKind kind) {
    std::optional<graphics::Font>& slot = fonts_[static_cast<size_t>(kind)];
    if (!slot) {
      switch (kind) {
        case FontKind::kRegular: slot = primaryRegularFontOfSize(kTextSize); break;
        case FontKind::kBold: slot = primaryBoldFontOfSize(kTextSize); break;
        case FontKind::kItalic: slot = primaryRegularItalicFontOfSize(kTextSize); break;
        case FontKind::kMedium: slot = primaryFontOfSize(kTextSize); break;
        case FontKind::kCode: slot = CodeFont(); break;
        case FontKind::kSpacer: slot = primaryFontOfSize(4); break;
        case FontKind::kJumbo:
        case FontKind::kCount: slot = primaryRegularFontOfSize(30); break;
      }
    }
    return *slot;
  }

  const ContentOptions& options_;
  const graphics::Color textColor_;
  const uint64_t call_;
  std::array<std::optional<graphics::Font>, static_cast<size_t>(FontKind::kCount)> fonts_;
  Set plain_;
  Set spacer_;
  struct {
    Set set;
    // `whole` holds it, so the address names this tag alone.
    const text::Highlight* tag = nullptr;
    Set whole;
  } whole_;  // the last one made
};

}  // namespace

namespace content {

AttributedString attributedStringWithContent(const Value& content, const ContentOptions& options) {
  return attributedStringWithContent(content, options, {});
}

AttributedString attributedStringWithContent(const Value& content, const ContentOptions& options,
                                             const Attributes& attributes) {
  return Renderer(options).render(content, attributes);
}

AttributedString attributedStringForCodeBlock(std::string_view code, bool dark,
                                              const Attributes& attributes) {
  Attributes a;
  a.foregroundColor = DefaultTextColor(dark);
  a.font = CodeFont();
  text::ParagraphStyle paragraph;
  paragraph.firstLineHeadIndent = 6;
  paragraph.headIndent = 6;
  a.paragraphStyle = paragraph;
  text::BlockBorder border;
  border.insets = {-4, 2, -4, 2};
  border.strokeWidth = 2;
  border.cornerRadius = 2;
  border.fill = dark ? primary630Color() : primary100Color();
  border.strokeColor = dark ? primary630Color().withAlpha(0.9f) : primary200Color().withAlpha(0.3f);
  a.blockBorder = border;
  AttributedString block(code, a);
  if (!attributes.revealed) return block;

  const AttributedString shown = block;
  graphics::Color hidden = dark ? primary700Color() : primary300Color();
  text::BlockBorder hiddenBorder = border;
  hiddenBorder.fill = hidden;
  hiddenBorder.strokeColor = hidden;
  Attributes cover;
  cover.foregroundColor = graphics::Color::Clear();
  cover.blockBorder = hiddenBorder;
  block.addAttributes(cover, block.wholeRange());
  for (const text::AttributeRun& run : shown.runs(shown.wholeRange(), text::Direction::kReverse)) {
    Attributes reveal;
    reveal.revealed = run.attributes();
    reveal.highlight = attributes.highlight;
    block.addAttributes(reveal, run.range);
  }
  return block;
}

Attributes createAttributes(const Attributes& attributes, const Attributes& newAttributes) {
  Attributes result = attributes;
  MergeInto(result, newAttributes);
  return result;
}

}  // namespace content

}  // namespace cvn
