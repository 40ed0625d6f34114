// The message-content renderer: node trees to attributed text, checked run
// by run (text, range, the attributes that matter), plus the highlights it
// puts in and what a tap on them does in a rich label.
#include <gtest/gtest.h>

// Options in the cases name only the keys they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <optional>
#include <string>
#include <vector>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/content/spoiler_tag.h"
#include "chat/content/text_highlight.h"
#include "chat/host/chat.h"
#include "chat/images/emoji_view.h"
#include "platform/foundation/log.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/rich_label.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using foundation::MakeDictionary;
using foundation::Value;
using graphics::Color;
using text::AttributedString;
using text::Attributes;

// Size 15 is what plain text renders at, so Regular() is the usual expected font.
graphics::Font Regular(double size = 15) { return primaryRegularFontOfSize(size); }

// Renders with no inherited attributes. Malformed JSON fails inside Json and renders a null value.
AttributedString Render(const std::string& json, const ContentOptions& options = {}) {
  return CVNChat::attributedStringWithContent(Json(json), options);
}

// "text|text|..." of the runs, to show structure at a glance.
std::string RunTexts(const AttributedString& s) {
  // Runs split wherever attributes change, so the "|" marks show attribute boundaries. A lone code
  // block, for example, gives "\n|x|\n|\n", which is four runs.
  std::string out;
  for (const text::AttributeRun& run : s.runs(s.wholeRange())) {
    if (!out.empty()) out += "|";
    out += s.utf8(run.range);
  }
  return out;
}

std::string Joined(const corvane::testing::PlatformLogCapture& log) {
  std::string out;
  // Only the message part of each captured line is kept, one per line, for substring searches.
  for (const auto& line : log.Lines()) out += line.second + "\n";
  return out;
}

const Attributes& At(const AttributedString& s, size_t index) { return s.attributesAt(index); }

std::shared_ptr<const CVNTextHighlight> TextHighlightAt(const AttributedString& s, size_t index) {
  // Null when there is no highlight, or when it is of another kind, such as a spoiler tag.
  return std::dynamic_pointer_cast<const CVNTextHighlight>(At(s, index).highlight);
}

// ChatFixture installs a fake image loader, so custom-emoji loads stay pending where they can be
// inspected.
class ContentRendererTest : public ChatFixture {};

TEST_F(ContentRendererTest, StringContentIsOnePlainRunWhateverIsInherited) {
  Attributes inherited;
  inherited.font = primaryBoldFontOfSize(20);
  inherited.foregroundColor = kRed;
  for (bool dark : {false, true}) {
    // The inherited bold 20 and red are discarded. String content always gets Regular 15 and the
    // theme colour, and dark mode only switches that colour.
    AttributedString s = CVNChat::attributedStringWithContent(Value("hello"), {.dark = dark}, inherited);
    EXPECT_EQ(RunTexts(s), "hello");
    Attributes expected;
    expected.font = Regular();
    // Dark text is white at 70% alpha; light text is primary400.
    expected.foregroundColor = dark ? Color::White().withAlpha(0.7f) : primary400Color();
    EXPECT_EQ(At(s, 0), expected) << dark;
  }
}

TEST_F(ContentRendererTest, InlineNodes) {
  struct Case {
    const char* name;
    std::string json;
    ContentOptions options;
    std::string text;
    Attributes expected;  // of the first unit
  };
  // Builds an Attributes value from a fill function, so each case sets only the keys it expects.
  auto A = [](auto&& fill) {
    Attributes a;
    fill(a);
    return a;
  };
  const Color light = primary400Color();
  const Color darkText = Color::White().withAlpha(0.7f);
  const text::BackgroundBorder lightCode{primary100Color(), 0};
  // Only the first unit is compared. Among the cases, textColor wins even in dark mode, and an
  // emoji with a "jumboable" key of any value renders at 30 while one without renders at 15. A
  // highlight sets only its background, and a newline has no attributes.
  const std::vector<Case> cases = {
      {"text", R"([{"type":"text","content":"hi"}])", {}, "hi",
       A([&](Attributes& a) { a.foregroundColor = light, a.font = Regular(); })},
      {"text takes the option colour", R"([{"type":"text","content":"hi"}])", {.dark = true, .textColor = kRed},
       "hi", A([&](Attributes& a) { a.foregroundColor = kRed, a.font = Regular(); })},
      {"text dark", R"([{"type":"text","content":"hi"}])", {.dark = true}, "hi",
       A([&](Attributes& a) { a.foregroundColor = darkText, a.font = Regular(); })},
      {"strong", R"([{"type":"strong","content":[{"type":"text","content":"b"}]}])", {}, "b",
       A([&](Attributes& a) { a.foregroundColor = light, a.font = primaryBoldFontOfSize(15); })},
      {"em", R"([{"type":"em","content":[{"type":"text","content":"i"}]}])", {}, "i",
       A([&](Attributes& a) { a.foregroundColor = light, a.font = primaryRegularItalicFontOfSize(15); })},
      {"u", R"([{"type":"u","content":[{"type":"text","content":"u"}]}])", {}, "u", A([&](Attributes& a) {
         a.underline = text::Decoration{1, std::nullopt, light}, a.foregroundColor = light, a.font = Regular();
       })},
      {"s dark", R"([{"type":"s","content":[{"type":"text","content":"s"}]}])", {.dark = true}, "s",
       A([&](Attributes& a) {
         a.strikethrough = text::Decoration{1, std::nullopt, darkText}, a.foregroundColor = darkText,
         a.font = Regular();
       })},
      {"inline code", R"([{"type":"inlineCode","content":"a+b"}])", {}, "a+b", A([&](Attributes& a) {
         // Inline code uses Courier 15 on a primary100 background in light mode and primary630 in
         // dark mode.
         a.font = scaledFontWithName("Courier", 15), a.foregroundColor = light, a.backgroundBorder = lightCode;
       })},
      {"inline code dark, nodes", R"([{"type":"inlineCode","content":[{"type":"text","content":"y"}]}])",
       {.dark = true}, "y", A([&](Attributes& a) {
         a.font = scaledFontWithName("Courier", 15), a.foregroundColor = darkText,
         a.backgroundBorder = text::BackgroundBorder{primary630Color(), 0};
       })},
      {"emoji", R"([{"type":"emoji","surrogate":"😀","content":":grin:"}])", {}, "😀",
       A([&](Attributes& a) { a.font = Regular(), a.foregroundColor = light; })},
      {"emoji jumboable even when false", R"([{"type":"emoji","surrogate":"😀","jumboable":false}])", {}, "😀",
       A([&](Attributes& a) { a.font = Regular(30), a.foregroundColor = light; })},
      {"emoji without surrogate renders its nodes at 15",
       R"([{"type":"emoji","surrogate":"","jumboable":true,"content":[{"type":"text","content":":x:"}]}])", {},
       ":x:", A([&](Attributes& a) { a.font = Regular(), a.foregroundColor = light; })},
      {"emoji without surrogate, string content", R"([{"type":"emoji","content":":y:"}])", {}, ":y:",
       A([&](Attributes& a) { a.font = Regular(), a.foregroundColor = light; })},
      {"highlight", R"([{"type":"highlight","content":"hl"}])", {}, "hl",
       A([&](Attributes& a) { a.backgroundBorder = text::BackgroundBorder{statusYellowColor().withAlpha(0.3f), 0}; })},
      {"newline", R"([{"type":"newline"}])", {}, "\n", Attributes{}},
      {"missing content", R"([{"type":"text"}])", {}, "", Attributes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributedString s = Render(c.json, c.options);
    EXPECT_EQ(s.utf8(), c.text);
    // There is no unit 0 to read when the text is empty, as in the "missing content" case.
    if (!c.text.empty()) {
      EXPECT_EQ(At(s, 0), c.expected);
    }
  }
}

TEST_F(ContentRendererTest, ParagraphsEndWithOneNewlineWhenLastAndTwoOtherwise) {
  AttributedString s = Render(R"([{"type":"paragraph","content":[{"type":"text","content":"a"}]},
                                  {"type":"paragraph","content":[{"type":"text","content":"b"}]}])");
  // The first paragraph is not last, so it ends with two newlines; the last one ends with a single
  // newline.
  EXPECT_EQ(s.utf8(), "a\n\nb\n");
  // The endings carry the inherited attributes (none here).
  EXPECT_TRUE(At(s, 1).empty());
  Attributes inherited;
  // An inherited font of 20 must reach the closing newline at index 1, which shows that the
  // endings take the caller's attributes.
  inherited.font = Regular(20);
  AttributedString nested = CVNChat::attributedStringWithContent(
      Json(R"([{"type":"paragraph","content":[{"type":"text","content":"a"}]}])"), {}, inherited);
  EXPECT_EQ(nested.utf8(), "a\n");
  EXPECT_EQ(At(nested, 1), inherited);
}

TEST_F(ContentRendererTest, LinksTakeTheirColourFontAndPayload) {
  struct Case {
    const char* name;
    std::string json;
    ContentOptions options;
    std::optional<Color> color;
    graphics::Font font;
    Value payload;
  };
  // A link taps with {"url": target}, unless its context holds an entry keyed by the target URL,
  // in which case it taps with that entry.
  const Value target = MakeDictionary({{"url", "https://a.example/x"}});
  const Value entry = MakeDictionary({{"kind", "invite"}});
  // colorString overrides the linkColor option when it is set and keeps it when it is null. A
  // "medium" key, even a null one, switches the font to primaryFontOfSize(15). A context without
  // the target keeps the url payload.
  const std::vector<Case> cases = {
      {"no context", R"([{"type":"link","target":"https://a.example/x","content":[{"type":"text","content":"l"}]}])",
       {.linkColor = kRed}, kRed, Regular(), target},
      // Without a link colour the text run inside takes the default colour.
      {"no colour anywhere",
       R"([{"type":"link","target":"https://a.example/x","content":[{"type":"text","content":"l"}]}])", {},
       primary400Color(), Regular(), target},
      {"context entry, colour, medium",
       R"([{"type":"link","target":"https://a.example/x","content":[{"type":"text","content":"l"}],
            "context":{"https://a.example/x":{"kind":"invite"},"colorString":4278255360,"medium":null}}])",
       {.linkColor = kRed}, Color{0, 1, 0, 1}, primaryFontOfSize(15), entry},
      {"null colour keeps the option's",
       R"([{"type":"link","target":"https://a.example/x","content":[{"type":"text","content":"l"}],
            "context":{"https://a.example/x":{"kind":"invite"},"colorString":null}}])",
       {.linkColor = kRed}, kRed, Regular(), entry},
      {"context without the target",
       R"([{"type":"link","target":"https://a.example/x","content":[{"type":"text","content":"l"}],
            "context":{"other":1}}])",
       {.linkColor = kRed}, kRed, Regular(), target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributedString s = Render(c.json, c.options);
    ASSERT_EQ(s.utf8(), "l");
    EXPECT_EQ(At(s, 0).foregroundColor, c.color);
    EXPECT_EQ(At(s, 0).font, c.font);
    auto highlight = TextHighlightAt(s, 0);
    ASSERT_TRUE(highlight);
    // Links get both a tap and a long-press notification, and both carry the same payload.
    EXPECT_EQ(highlight->notificationName(), "didTapLink");
    EXPECT_EQ(highlight->longPressNotificationName(), "didLongPressLink");
    EXPECT_EQ(highlight->object(), c.payload);
    EXPECT_EQ(highlight->longPressObject(), c.payload);
  }
}

TEST_F(ContentRendererTest, MentionsAndChannels) {
  struct Case {
    const char* name;
    std::string keys;
    ContentOptions options;
    Color color;
    bool pill;
    std::string tap;  // notification name, "" for none
    Value object;
  };
  // A colour of 0 and a missing colour both fall back to brandColor. With mentioned set, the pill
  // goes but the tap stays. guildId with channelId taps the channel with only those two keys, and
  // channelId alone gives no highlight.
  const std::vector<Case> cases = {
      {"colour 0", R"("color":0,"userId":"7")", {}, brandColor(), true, "didTapMention",
       MakeDictionary({{"userId", "7"}})},
      {"no colour", R"("userId":"7")", {}, brandColor(), true, "didTapMention", MakeDictionary({{"userId", "7"}})},
      {"red, alpha bits ignored", R"("color":16711680,"userId":"7")", {}, kRed, true, "didTapMention",
       MakeDictionary({{"userId", "7"}})},
      {"mentioned: no pill, tap kept", R"("userId":"7")", {.mentioned = true}, brandColor(), false, "didTapMention",
       MakeDictionary({{"userId", "7"}})},
      {"channel wins over user", R"("guildId":"1","channelId":"2","userId":"7")", {}, brandColor(), true,
       "didTapChannel", MakeDictionary({{"guildId", "1"}, {"channelId", "2"}})},
      {"channel id alone taps nothing", R"("channelId":"2")", {}, brandColor(), true, "", Value()},
  };
  for (const char* type : {"mention", "channel"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.name);
      // The case's keys are spliced into one node. For example, "mention" with "userId":"7" gives
      // [{"type":"mention","userId":"7","content":[...]}].
      AttributedString s = Render(std::string(R"([{"type":")") + type + R"(",)" + c.keys +
                                      R"(,"content":[{"type":"text","content":"@x"}]}])",
                                  c.options);
      ASSERT_EQ(s.utf8(), "@x");
      EXPECT_EQ(At(s, 0).foregroundColor, c.color);
      EXPECT_EQ(At(s, 0).font, Regular());  // from the text run, none of its own
      if (c.pill) {
        // The pill is the node's own colour at 10% alpha.
        EXPECT_EQ(At(s, 0).backgroundBorder, (text::BackgroundBorder{c.color.withAlpha(0.1f), 0}));
      } else {
        EXPECT_FALSE(At(s, 0).backgroundBorder);
      }
      auto highlight = TextHighlightAt(s, 0);
      if (c.tap.empty()) {
        // When a node has no tap, no highlight attribute is set at all, not even an empty one.
        EXPECT_FALSE(At(s, 0).highlight);
        continue;
      }
      ASSERT_TRUE(highlight);
      EXPECT_EQ(highlight->notificationName(), c.tap);
      EXPECT_EQ(highlight->object(), c.object);
      // Mentions and channels have no long press, unlike links.
      EXPECT_FALSE(highlight->longPressAction);
    }
  }
}

// A link's or mention's attributes reach every child alike, whether a child
// takes them as they are or adds to them, in either order.
TEST_F(ContentRendererTest, EveryChildOfALinkOrMentionTakesItsAttributes) {
  // The four children are plain a, underlined b, plain c and bold d, so the parent's attributes
  // are checked on children that add nothing and on children that add something, in both orders.
  const std::string children =
      R"("content":[{"type":"text","content":"a"},{"type":"u","content":[{"type":"text","content":"b"}]},
                    {"type":"text","content":"c"},{"type":"strong","content":[{"type":"text","content":"d"}]}])";
  for (const char* node : {R"({"type":"link","target":"https://a.example/x",)", R"({"type":"mention","userId":"7",)"}) {
    SCOPED_TRACE(node);
    // The red linkColor applies to the link only. The mention keeps brandColor.
    AttributedString s = Render(std::string("[") + node + children + "}]", {.linkColor = kRed});
    ASSERT_EQ(s.utf8(), "abcd");
    const bool link = std::string(node).find("link") != std::string::npos;
    const auto highlight = At(s, 0).highlight;
    ASSERT_TRUE(highlight);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(At(s, i).foregroundColor, link ? kRed : brandColor());
      EXPECT_EQ(At(s, i).highlight, highlight);
      // Only the mention adds a background pill.
      EXPECT_EQ(At(s, i).backgroundBorder.has_value(), !link);
      // The underline from "u" stays on b and the bold font from "strong" stays on d, beside the
      // parent's colour and highlight.
      EXPECT_EQ(At(s, i).underline.has_value(), i == 1);
      EXPECT_EQ(At(s, i).font, i == 3 ? primaryBoldFontOfSize(15) : Regular());
    }
  }
}

TEST_F(ContentRendererTest, CodeBlocksSitBetweenSpacers) {
  struct Case {
    const char* name;
    std::string json;
    std::string runs;
  };
  // A block sits between a spacer newline before it and one after it. A following newline node
  // takes the place of the trailing spacer ("\n\n" is one run). After text, a plain newline comes
  // before the leading spacer.
  const std::vector<Case> cases = {
      {"alone", R"([{"type":"codeBlock","content":"x"}])", "\n|x|\n|\n"},
      {"before a newline", R"([{"type":"codeBlock","content":"x"},{"type":"newline"}])", "\n|x|\n\n"},
      {"after text", R"([{"type":"text","content":"a"},{"type":"codeBlock","content":"x"}])", "a|\n|\n|x|\n|\n"},
  };
  Attributes spacer;
  // Spacers carry only a 4-point font, which keeps the gap around a block small.
  spacer.font = primaryFontOfSize(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributedString s = Render(c.json);
    EXPECT_EQ(RunTexts(s), c.runs);
    size_t x = s.utf8().find('x');
    // The unit before the block is the spacer in every case, while the block's own closing newline
    // has no attributes.
    EXPECT_EQ(At(s, x - 1), spacer);
    EXPECT_TRUE(At(s, x + 1).empty());
  }
  AttributedString alone = Render(R"([{"type":"codeBlock","content":"x"}])");
  // In the lone case, unit 3 is the trailing spacer.
  EXPECT_EQ(At(alone, 3), spacer);

  for (bool dark : {false, true}) {
    // Built directly as a single run: Courier 15, indented 6 on every line, with a bordered block
    // whose fill and stroke follow dark mode.
    AttributedString block = CVNChat::attributedStringForCodeBlock("let a", dark, {});
    const Attributes& a = At(block, 0);
    EXPECT_EQ(block.runs(block.wholeRange()).size(), 1u);
    EXPECT_EQ(a.font, scaledFontWithName("Courier", 15));
    EXPECT_EQ(a.foregroundColor, dark ? Color::White().withAlpha(0.7f) : primary400Color());
    ASSERT_TRUE(a.paragraphStyle);
    EXPECT_EQ(a.paragraphStyle->firstLineHeadIndent, 6);
    EXPECT_EQ(a.paragraphStyle->headIndent, 6);
    text::BlockBorder border;
    border.insets = {-4, 2, -4, 2};
    border.strokeWidth = 2;
    border.cornerRadius = 2;
    border.fill = dark ? primary630Color() : primary100Color();
    border.strokeColor = dark ? primary630Color().withAlpha(0.9f) : primary200Color().withAlpha(0.3f);
    EXPECT_EQ(a.blockBorder, border);
  }
}

TEST_F(ContentRendererTest, CustomEmojiAreInlineViews) {
  const std::string node =
      R"([{"type":"customEmoji","src":"https://cdn.example/e.gif","frozenSrc":"https://cdn.example/e.png"%s}])";
  struct Case {
    const char* name;
    std::string extra;
    ContentOptions options;
    double side;
    double fontSize;
    std::string url;
  };
  // frozenSrc loads unless animateEmoji is set, and then src loads. A "jumboable" key, even a null
  // one, makes the emoji 32 square, aligned to a 30-point font instead of 18 and 15.
  const std::vector<Case> cases = {
      {"still", "", {}, 18, 15, "https://cdn.example/e.png"},
      {"animated", "", {.animateEmoji = true}, 18, 15, "https://cdn.example/e.gif"},
      {"jumbo", R"(,"jumboable":null)", {}, 32, 30, "https://cdn.example/e.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = node;
    json.replace(json.find("%s"), 2, c.extra);
    AttributedString s = Render(json, c.options);
    ASSERT_EQ(s.length(), 1u);
    const auto& attachment = At(s, 0).attachment;
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->contentMode, 4);
    EXPECT_EQ(attachment->size, (graphics::Size{c.side, c.side}));
    EXPECT_EQ(attachment->alignmentFont, Regular(c.fontSize));
    EXPECT_TRUE(attachment->centeredVertically);
    auto view = std::dynamic_pointer_cast<CVNEmojiView>(attachment->contentAs<ui::View>());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->frame(), graphics::Rect(0, 0, c.side, c.side));
    EXPECT_EQ(view->contentMode(), ui::ContentMode::kScaleAspectFit);
    // The fake loader holds a request for exactly the chosen URL, sized to the attachment.
    ASSERT_TRUE(loader_->pendingFor(c.url)) << c.url;
    EXPECT_EQ(loader_->pendingFor(c.url)->size, (graphics::Size{c.side, c.side}));
  }
}

TEST_F(ContentRendererTest, UnknownNodesAndBadShapesAreSkippedAndLoggedByTypeOnly) {
  corvane::testing::PlatformLogCapture log;
  AttributedString s = Render(
      R"([{"type":"text","content":"a"}, {"type":"bogus","content":"secret words"}, 7, null, "loose",
          {"content":"no type"}, {"type":"strong","content":3}, {"type":"link","content":{"x":1}},
          {"type":"mention","color":"red","content":null}, {"type":"text","content":"b"}])");
  EXPECT_EQ(s.utf8(), "ab");
  std::string lines = Joined(log);
  // Log lines name a node by its type or by a description of its shape. None of its content
  // reaches the log, so "secret words" and "no type" never appear.
  EXPECT_NE(lines.find("unknown node: bogus"), std::string::npos) << lines;
  EXPECT_NE(lines.find("unknown node: (not a dictionary)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("unknown node: (no type)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("no type\""), std::string::npos) << lines;

  // Anything that is neither a string nor an array renders as nothing.
  for (const Value& content : {Value(), Value(3.5), Value(true), Json(R"({"type":"text"})")}) {
    EXPECT_TRUE(CVNChat::attributedStringWithContent(content, {}).empty());
  }
}

TEST_F(ContentRendererTest, DeepNestingAndCyclesEndWithoutACrash) {
  // Deeper than any tree the script can send.
  Value deepest = Json(R"([{"type":"text","content":"deep"}])");
  // 400 levels of strong give an empty string, not a truncated one, along with a "nested too
  // deeply" log line.
  for (int i = 0; i < 400; ++i) {
    deepest = foundation::MakeArray({MakeDictionary({{"type", "strong"}, {"content", deepest}})});
  }
  corvane::testing::PlatformLogCapture log;
  EXPECT_EQ(CVNChat::attributedStringWithContent(deepest, {}).utf8(), "");
  EXPECT_NE(Joined(log).find("nested too deeply"), std::string::npos);

  Value cycle = foundation::Value::NewArray();
  // The em node's content is the very array that holds it, so a naive walk would never end. The
  // render comes back empty instead.
  Value node = MakeDictionary({{"type", "em"}, {"content", cycle}});
  cycle.array()->push_back(node);
  EXPECT_TRUE(CVNChat::attributedStringWithContent(cycle, {}).empty());
  node.dictionary()->set("content", Value());  // breaks the cycle for the leak check

  // Within the limit it all renders.
  Value deep = Json(R"([{"type":"text","content":"deep"}])");
  // 100 levels render in full, so the depth limit lies somewhere between 100 and 400.
  for (int i = 0; i < 100; ++i) deep = foundation::MakeArray({MakeDictionary({{"type", "u"}, {"content", deep}})});
  EXPECT_EQ(CVNChat::attributedStringWithContent(deep, {}).utf8(), "deep");
}

TEST_F(ContentRendererTest, CreateAttributesMergesIntoRevealedInsideSpoilers) {
  Attributes outside;
  outside.font = Regular();
  Attributes added;
  added.font = primaryBoldFontOfSize(15);
  added.foregroundColor = kRed;
  // With no revealed form present, the added attributes simply override the outside ones.
  Attributes merged = CVNChat::createAttributes(outside, added);
  EXPECT_EQ(merged.font, added.font);
  EXPECT_EQ(merged.foregroundColor, kRed);

  Attributes hidden = outside;
  hidden.foregroundColor = Color::Clear();
  Attributes revealed;
  revealed.font = Regular();
  hidden.revealed = revealed;
  // Inside a spoiler the font goes to both forms, but the colour goes only to the revealed form,
  // so the hidden text stays clear.
  merged = CVNChat::createAttributes(hidden, added);
  EXPECT_EQ(merged.font, added.font);                 // fonts change both forms
  EXPECT_EQ(merged.foregroundColor, Color::Clear());  // colours only the revealed one
  ASSERT_TRUE(merged.revealed);
  EXPECT_EQ(merged.revealed->foregroundColor, kRed);
  EXPECT_EQ(merged.revealed->font, added.font);
}

// Spoilers: hidden attributes, what a reveal shows, and that the caller's
// string keeps the hidden form.
class SpoilerTagTest : public ChatFixture {
 protected:
  std::shared_ptr<ui::RichLabel> Label(const AttributedString& s) {
    // The label sits at the window origin, 300 by 200, with unlimited lines. It is laid out at
    // once so that currentLayout is ready for rects.
    auto label = AddView<ui::RichLabel>(window_, {0, 0, 300, 200});
    label->setNumberOfLines(0);
    label->setAttributedText(s);
    label->layoutIfNeeded();
    return label;
  }
  // Taps the middle of the first rectangle of `range`.
  void Tap(ui::RichLabel& label, text::Range range) {
    auto rects = label.currentLayout()->rectsForRange(range);
    ASSERT_FALSE(rects.empty());
    // The label's origin is the window's, so label coordinates serve as tap points without
    // conversion.
    touches_.tap({rects[0].midX(), rects[0].midY()});
  }
};

TEST_F(SpoilerTagTest, TagLooksAndHasNoLongPress) {
  auto tag = CVNSpoilerTag::highlight();
  // The touch background is primary400 at 80% alpha. There is a tap action but no long press.
  EXPECT_EQ(tag->touchBackground, (text::BackgroundBorder{primary400Color().withAlpha(0.8f), 0}));
  EXPECT_TRUE(tag->tapAction);
  EXPECT_FALSE(tag->longPressAction);
  // Each call builds a new tag rather than returning a shared one.
  EXPECT_NE(CVNSpoilerTag::highlight(), tag);
}

TEST_F(SpoilerTagTest, TextIsHiddenUntilTheLabelIsTapped) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    AttributedString s = Render(R"([{"type":"text","content":"say "},
                                     {"type":"spoiler","content":[{"type":"text","content":"boo"}]}])",
                                {.dark = dark});
    ASSERT_EQ(s.utf8(), "say boo");
    // Index 4 is the first character of "boo". The hidden form is clear text on a primary300 pill
    // (primary700 in dark mode), keeping the font.
    const Attributes& hidden = At(s, 4);
    EXPECT_EQ(hidden.foregroundColor, Color::Clear());
    EXPECT_EQ(hidden.backgroundBorder, (text::BackgroundBorder{dark ? primary700Color() : primary300Color(), 0}));
    EXPECT_EQ(hidden.font, Regular());
    ASSERT_TRUE(std::dynamic_pointer_cast<const CVNSpoilerTag>(hidden.highlight));
    ASSERT_TRUE(hidden.revealed);

    auto label = Label(s);
    // The tap changes the label's own copy of the text, not s.
    Tap(*label, {4, 3});
    const Attributes& shown = label->attributedText().attributesAt(4);
    EXPECT_EQ(shown.foregroundColor, dark ? Color::White().withAlpha(0.7f) : primary400Color());
    float faint = dark ? 1.0f : 0.0f;
    // Once revealed, the pill fades to 10% alpha: black in light mode and white in dark mode.
    EXPECT_EQ(shown.backgroundBorder, (text::BackgroundBorder{Color{faint, faint, faint, 0.1f}, 0}));
    // The text outside the spoiler is untouched, the caller's string still hidden.
    EXPECT_EQ(label->attributedText().attributesAt(0), At(s, 0));
    EXPECT_EQ(At(s, 4).foregroundColor, Color::Clear());
    // Setting the caller's string again brings back the hidden form, because s itself never
    // changed.
    label->setAttributedText(s);
    EXPECT_EQ(label->attributedText().attributesAt(4).foregroundColor, Color::Clear());
  }
}

TEST_F(SpoilerTagTest, LinksInsideTapOnlyOnceRevealed) {
  NotificationSpy spy;
  AttributedString s = Render(R"([{"type":"spoiler","content":[{"type":"link","target":"https://a.example",
                                   "content":[{"type":"text","content":"go"}]}]}])",
                              {.linkColor = kRed});
  ASSERT_EQ(s.utf8(), "go");
  EXPECT_TRUE(std::dynamic_pointer_cast<const CVNSpoilerTag>(At(s, 0).highlight));
  EXPECT_EQ(At(s, 0).foregroundColor, Color::Clear());
  ASSERT_TRUE(At(s, 0).revealed);
  // The link's red is kept in the revealed form and applies only after the reveal.
  EXPECT_EQ(At(s, 0).revealed->foregroundColor, kRed);

  auto label = Label(s);
  // The first tap only reveals and posts nothing. The second tap reaches the link and posts
  // didTapLink.
  Tap(*label, {0, 2});
  EXPECT_TRUE(spy.posted().empty());
  EXPECT_EQ(label->attributedText().attributesAt(0).foregroundColor, kRed);
  Tap(*label, {0, 2});
  ASSERT_EQ(spy.posted().size(), 1u);
  EXPECT_EQ(spy.posted()[0].name, "didTapLink");
  EXPECT_EQ(spy.posted()[0].object, MakeDictionary({{"url", "https://a.example"}}));
}

// Everything inside is clear until the tap, then readable; a search
// highlight keeps its yellow pill and takes the text colour.
TEST_F(SpoilerTagTest, HighlightAndCodeInsideShowOnceRevealed) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    AttributedString s = Render(R"([{"type":"spoiler","content":[{"type":"text","content":"plain "},
        {"type":"highlight","content":"MATCH"},{"type":"inlineCode","content":" after"}]}])",
                                {.dark = dark});
    ASSERT_EQ(s.utf8(), "plain MATCH after");
    // Before the reveal, every run is clear, including the highlight and the inline code.
    for (const auto& run : s.runs(s.wholeRange())) {
      EXPECT_EQ(run.attributes().foregroundColor, Color::Clear()) << run.range.location;
    }

    auto label = Label(s);
    Tap(*label, {0, 5});
    const AttributedString& shown = label->attributedText();
    for (const auto& run : shown.runs(shown.wholeRange())) {
      SCOPED_TRACE(run.range.location);
      ASSERT_TRUE(run.attributes().foregroundColor);
      EXPECT_GT(run.attributes().foregroundColor->alpha, 0);
    }
    // Index 6 is the M of "MATCH". It takes the same colour as the plain text at index 0 and keeps
    // its yellow pill at 30% alpha.
    EXPECT_EQ(shown.attributesAt(6).foregroundColor, shown.attributesAt(0).foregroundColor);
    EXPECT_EQ(shown.attributesAt(6).backgroundBorder,
              (text::BackgroundBorder{statusYellowColor().withAlpha(0.3f), 0}));
  }
}

TEST_F(SpoilerTagTest, CustomEmojiShowASquareUntilRevealed) {
  AttributedString s = Render(R"([{"type":"spoiler","content":[
      {"type":"customEmoji","src":"https://cdn.example/e.gif","frozenSrc":"https://cdn.example/e.png"}]}])");
  ASSERT_EQ(s.length(), 1u);
  const Attributes& hidden = At(s, 0);
  ASSERT_TRUE(hidden.attachment);
  auto square = hidden.attachment->contentAs<ui::View>();
  ASSERT_TRUE(square);
  // The hidden form is a plain 18-point square in primary300 rather than an emoji view, so the
  // picture does not show before the reveal.
  EXPECT_FALSE(std::dynamic_pointer_cast<CVNEmojiView>(square));
  EXPECT_EQ(square->backgroundColor(), primary300Color());
  EXPECT_EQ(square->frame(), graphics::Rect(0, 0, 18, 18));
  EXPECT_EQ(hidden.attachment->size, (graphics::Size{18, 18}));
  ASSERT_TRUE(hidden.revealed && hidden.revealed->attachment);
  auto emoji = std::dynamic_pointer_cast<CVNEmojiView>(hidden.revealed->attachment->contentAs<ui::View>());
  ASSERT_TRUE(emoji);

  auto label = Label(s);
  EXPECT_EQ(label->attachmentViews(), std::vector<std::shared_ptr<ui::View>>{square});
  Tap(*label, {0, 1});
  // The reveal swaps the label's attachment views from the square to the emoji view.
  EXPECT_EQ(label->attachmentViews(), std::vector<std::shared_ptr<ui::View>>{emoji});
}

TEST_F(SpoilerTagTest, CodeBlocksHideTheirTextAndBorder) {
  AttributedString s = Render(R"([{"type":"spoiler","content":[{"type":"codeBlock","content":"x"}]}])");
  ASSERT_EQ(RunTexts(s), "\n|x|\n|\n");
  const Attributes& hidden = At(s, 1);
  EXPECT_EQ(hidden.foregroundColor, Color::Clear());
  ASSERT_TRUE(hidden.blockBorder);
  // The block's fill and stroke both become primary300, so the frame hides along with the text.
  EXPECT_EQ(hidden.blockBorder->fill, primary300Color());
  EXPECT_EQ(hidden.blockBorder->strokeColor, primary300Color());
  auto tag = std::dynamic_pointer_cast<const CVNSpoilerTag>(hidden.highlight);
  ASSERT_TRUE(tag);
  ASSERT_TRUE(hidden.revealed);
  // The revealed form equals the light-mode code-block attributes from
  // attributedStringForCodeBlock.
  EXPECT_EQ(*hidden.revealed, At(CVNChat::attributedStringForCodeBlock("x", false, {}), 0));
  // The spacers keep only their font.
  EXPECT_FALSE(At(s, 0).highlight);

  auto label = Label(s);
  Tap(*label, {1, 1});
  // After the tap, index 1 shows the light code colour and fill.
  EXPECT_EQ(label->attributedText().attributesAt(1).foregroundColor, primary400Color());
  EXPECT_EQ(label->attributedText().attributesAt(1).blockBorder->fill, primary100Color());
}

TEST_F(ContentRendererTest, TextHighlightFactories) {
  auto both = CVNTextHighlight::highlightWithNotificationName("a", Value(1), "b", Value(2));
  // Both factories share a black touch background at 10% alpha.
  EXPECT_EQ(both->touchBackground, (text::BackgroundBorder{Color::Black().withAlpha(0.1f), 0}));
  EXPECT_TRUE(both->tapAction);
  EXPECT_TRUE(both->longPressAction);
  auto tapOnly = CVNTextHighlight::highlightWithNotificationName("a", Value(1));
  EXPECT_EQ(tapOnly->touchBackground, both->touchBackground);
  // A long-press action exists only when a second notification name is given.
  EXPECT_FALSE(tapOnly->longPressAction);
}

class TextHighlightTest : public SpoilerTagTest {};

TEST_F(TextHighlightTest, TapsAndLongPressesPostOnTheDefaultCentre) {
  NotificationSpy spy;
  AttributedString s = Render(R"([{"type":"text","content":"see "},
      {"type":"link","target":"https://a.example","content":[{"type":"text","content":"link"}]},
      {"type":"text","content":" and "},
      {"type":"mention","userId":"42","content":[{"type":"text","content":"@bob"}]}])");
  auto label = Label(s);
  // In "see link and @bob", the range {4, 4} is "link", since "see " takes 4 units. The range {13,
  // 4} is "@bob", after 4 + 4 + 5 units.
  Tap(*label, {4, 4});
  {
    auto rects = label->currentLayout()->rectsForRange({4, 4});
    // The press is held for 700 ms. It posts didLongPressLink, not another tap.
    touches_.longPress({rects[0].midX(), rects[0].midY()}, std::chrono::milliseconds(700));
  }
  Tap(*label, {13, 4});
  auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 3u);
  Value url = MakeDictionary({{"url", "https://a.example"}});
  EXPECT_EQ(posted[0].name, "didTapLink");
  EXPECT_EQ(posted[0].object, url);
  EXPECT_EQ(posted[1].name, "didLongPressLink");
  EXPECT_EQ(posted[1].object, url);
  EXPECT_EQ(posted[2].name, "didTapMention");
  EXPECT_EQ(posted[2].object, MakeDictionary({{"userId", "42"}}));
  // Taps outside highlights post nothing.
  touches_.tap({1, 1});
  // The point (1, 1) lies at the label's top-left, on no highlight, so the count stays at three.
  EXPECT_EQ(spy.posted().size(), 3u);
}

}  // namespace
}  // namespace cvn

namespace cvn {
namespace {

// A rendered message drawn by the rich label: the spoiler's pill covers its
// hidden text, the code block its frame. The picture stays in the test
// folder for a look.
TEST_F(SpoilerTagTest, RenderedMessageDraws) {
  AttributedString s = Render(R"([
      {"type":"paragraph","content":[{"type":"text","content":"Hello "},
        {"type":"strong","content":[{"type":"text","content":"world"}]},{"type":"text","content":", see "},
        {"type":"link","target":"https://a.example","content":[{"type":"text","content":"this link"}]},
        {"type":"text","content":" and "},
        {"type":"mention","userId":"1","content":[{"type":"text","content":"@bob"}]},
        {"type":"text","content":" "},{"type":"inlineCode","content":"x + y"},
        {"type":"text","content":" "},{"type":"spoiler","content":[{"type":"text","content":"secret"}]},
        {"type":"text","content":" "},{"type":"highlight","content":"found"}]},
      {"type":"codeBlock","content":"let answer = 42"},
      {"type":"text","content":"after the block"}])",
                              {.linkColor = linkColor()});
  auto label = Label(s);
  label->setBackgroundColor(Color::White());
  std::string error;
  // The label is rendered at scale 2, so a pixel's coordinates are its layout point's coordinates
  // doubled.
  auto image = ui::RenderView(*label, 2, &error);
  ASSERT_TRUE(image) << error;
  size_t spoiler = s.utf8().find("secret");
  auto rects = label->currentLayout()->rectsForRange({spoiler, 6});
  ASSERT_FALSE(rects.empty());
  // For example, a spoiler rect centred at (40, 10) is sampled at pixel (80, 20).
  graphics::Rgba8 pixel = image->pixel(static_cast<int>(rects[0].midX() * 2), static_cast<int>(rects[0].midY() * 2));
  // The middle of the hidden word shows only the pill colour, premultiplied, so no hidden text is
  // painted over it.
  EXPECT_EQ(pixel, graphics::PremultipliedPixel(primary300Color()));
  // The PNG is written to gtest's TempDir so that it can be looked at later.
  EXPECT_TRUE(ui::WriteViewPng(*label, 2, ::testing::TempDir() + "chat_message.png"));
}

}  // namespace
}  // namespace cvn
