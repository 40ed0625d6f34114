// Message content (node trees the script parsed) to attributed text.
#include <optional>
#include <string>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/content/spoiler_tag.h"
#include "chat/content/text_highlight.h"
#include "chat/host/chat.h"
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

class Renderer {
 public:
  explicit Renderer(const ContentOptions& options) : options_(options), textColor_(DefaultTextColor(options.dark)) {}

  AttributedString render(const Value& content, const Attributes& inherited, int depth) {
    AttributedString out;
    renderInto(content, inherited, depth, out);
    return out;
  }

  // Appends to `out` directly: nested strings would cost an allocation
  // and a copy per level.
  void renderInto(const Value& content, const Attributes& inherited, int depth, AttributedString& out) {
    if (const std::string* s = content.string()) {
      out.append(Plain(*s));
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

 private:
  // A string "content" ignores the inherited attributes.
  AttributedString Plain(std::string_view s) {
    Attributes attributes;
    attributes.foregroundColor = textColor_;
    attributes.font = regular();
    return AttributedString(s, attributes);
  }

  // A string content as one run with `attributes`, an array rendered with
  // them, anything else nothing.
  void runOrNodes(const Value& content, const Attributes& attributes, int depth, AttributedString& out) {
    if (const std::string* s = content.string()) {
      out.append(*s, attributes);
    } else if (content.isArray()) {
      renderInto(content, attributes, depth + 1, out);
    }
  }

  bool renderNode(const Dictionary& node, const foundation::Array& siblings, size_t index,
                  const Attributes& inherited, int depth, size_t start, AttributedString& out) {
    const std::string* typePtr = node.get("type").string();
    if (!typePtr) return false;
    const std::string& type = *typePtr;
    const Value& content = node.get("content");
    auto nested = [&](const Attributes& newAttributes) {
      renderInto(content, CVNChat::createAttributes(inherited, newAttributes), depth + 1, out);
    };

    if (type == "codeBlock") {
      codeBlock(StringOf(content), siblings, index, inherited, out.length() > start, out);
    } else if (type == "paragraph") {
      renderInto(content, inherited, depth + 1, out);
      out.append("\n", inherited);
      if (index + 1 < siblings.size()) out.append("\n", inherited);
    } else if (type == "text") {
      runOrNodes(content, CVNChat::createAttributes(inherited, textAttributes(inherited)), depth, out);
    } else if (type == "strong") {
      Attributes a;
      a.font = primaryBoldFontOfSize(kTextSize);
      nested(a);
    } else if (type == "em") {
      Attributes a;
      a.font = primaryRegularItalicFontOfSize(kTextSize);
      nested(a);
    } else if (type == "u") {
      Attributes a;
      a.underline = text::Decoration{1, std::nullopt, textColor_};
      nested(a);
    } else if (type == "link") {
      nested(linkAttributes(node));
    } else if (type == "mention" || type == "channel") {
      nested(mentionAttributes(node));
    } else if (type == "newline") {
      out.append("\n");
    } else if (type == "s") {
      Attributes a;
      a.strikethrough = text::Decoration{1, std::nullopt, textColor_};
      nested(a);
    } else if (type == "inlineCode") {
      Attributes a;
      a.font = CodeFont();
      a.foregroundColor = textColor_;
      a.backgroundBorder = Pill(options_.dark ? primary630Color() : primary100Color());
      runOrNodes(content, CVNChat::createAttributes(inherited, a), depth, out);
    } else if (type == "customEmoji") {
      customEmoji(node, inherited, out);
    } else if (type == "emoji") {
      emoji(node, inherited, depth, out);
    } else if (type == "spoiler") {
      renderInto(content, spoilerAttributes(inherited), depth + 1, out);
    } else if (type == "highlight") {
      Attributes a = inherited;
      // The copy's own "RevealedAttributes" would nest inside themselves.
      a.revealed.reset();
      a.backgroundBorder = Pill(statusYellowColor().withAlpha(0.3f));
      out.append(StringOf(content), CVNChat::createAttributes(inherited, a));
    } else {
      return false;
    }
    return true;
  }

  Attributes textAttributes(const Attributes& inherited) {
    Attributes a;
    bool inheritsColor = inherited.foregroundColor &&
                         (!inherited.revealed || inherited.revealed->foregroundColor);
    if (!inheritsColor) a.foregroundColor = options_.textColor.value_or(textColor_);
    if (!inherited.font) a.font = regular();
    return a;
  }

  Attributes linkAttributes(const Dictionary& node) {
    Attributes a;
    a.foregroundColor = options_.linkColor;
    a.font = regular();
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
      if (Has(*context, "medium")) a.font = primaryFontOfSize(kTextSize);
    }
    // A context without an entry for the target would post nothing useful.
    if (payload.isNull()) payload = foundation::MakeDictionary({{"url", target}});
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
          "didTapChannel", foundation::MakeDictionary({{"guildId", *guildId}, {"channelId", *channelId}}));
    } else if (userId) {
      a.highlight = CVNTextHighlight::highlightWithNotificationName(
          "didTapMention", foundation::MakeDictionary({{"userId", *userId}}));
    }
    return a;
  }

  void emoji(const Dictionary& node, const Attributes& inherited, int depth, AttributedString& out) {
    std::string surrogate = StringOf(node.get("surrogate"));
    double size = Has(node, "jumboable") && !surrogate.empty() ? 30 : kTextSize;
    Attributes a;
    a.font = size == kTextSize ? regular() : primaryRegularFontOfSize(size);
    a.foregroundColor = textColor_;
    Attributes merged = CVNChat::createAttributes(inherited, a);
    const Value& content = node.get("content");
    if (surrogate.empty() && content.isArray()) {
      renderInto(content, merged, depth + 1, out);
    } else {
      out.append(surrogate.empty() ? StringOf(content) : surrogate, merged);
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
      placeholder.addAttributes(CVNChat::createAttributes(inherited, run.attributes()), placeholder.wholeRange());
      out.append(placeholder);
    }
  }

  Attributes spoilerAttributes(const Attributes& inherited) {
    graphics::Font font = inherited.font ? *inherited.font : regular();
    Attributes a;
    a.font = font;
    a.foregroundColor = graphics::Color::Clear();
    a.backgroundBorder = Pill(options_.dark ? primary700Color() : primary300Color());
    a.highlight = CVNSpoilerTag::highlight();
    Attributes revealed;
    revealed.backgroundBorder = Pill(graphics::Color{options_.dark ? 1.0f : 0.0f, options_.dark ? 1.0f : 0.0f,
                                                     options_.dark ? 1.0f : 0.0f, 0.1f});
    revealed.font = font;
    a.revealed = revealed;
    return a;
  }

  void codeBlock(const std::string& code, const foundation::Array& siblings, size_t index,
                 const Attributes& inherited, bool afterText, AttributedString& out) const {
    // "The string built so far" is this array's.
    if (afterText) out.append("\n");
    Attributes spacer;
    spacer.font = primaryFontOfSize(4);
    out.append("\n", spacer);
    out.append(CVNChat::attributedStringForCodeBlock(code, options_.dark, inherited));
    out.append("\n");
    bool newlineNext = index + 1 < siblings.size() && siblings[index + 1]["type"] == Value("newline");
    if (!newlineNext) out.append("\n", spacer);
  }

  // Fonts are made once per call: each theme font looks up its face.
  const graphics::Font& regular() {
    if (!regular_) regular_ = primaryRegularFontOfSize(kTextSize);
    return *regular_;
  }

  const ContentOptions& options_;
  const graphics::Color textColor_;
  std::optional<graphics::Font> regular_;
};

}  // namespace

AttributedString CVNChat::attributedStringWithContent(const Value& content, const ContentOptions& options) {
  return attributedStringWithContent(content, options, {});
}

AttributedString CVNChat::attributedStringWithContent(const Value& content, const ContentOptions& options,
                                                      const Attributes& attributes) {
  return Renderer(options).render(content, attributes, 0);
}

AttributedString CVNChat::attributedStringForCodeBlock(std::string_view code, bool dark,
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

Attributes CVNChat::createAttributes(const Attributes& attributes, const Attributes& newAttributes) {
  Attributes result = attributes;
  if (attributes.revealed) {
    Attributes revealed = *attributes.revealed;
    revealed.add(newAttributes);
    result.revealed = revealed;
    if (newAttributes.font) result.font = newAttributes.font;
  } else {
    result.add(newAttributes);
  }
  return result;
}

}  // namespace cvn
