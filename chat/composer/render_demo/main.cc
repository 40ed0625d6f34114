// corvane_chat_render_demo OUT_DIR: draws the chat's composer and emoji
// picker with the platform's renderer and writes, in OUT_DIR,
// composer.png / composer.json (an empty composer with its placeholder, a
// focused one after a spoiler mark, and one whose long text is capped at
// 100 points) and emoji_picker.png / emoji_picker.json (a light and a dark
// grid with pinned headers, text emoji and pictures from URLs, scrolled by
// section). Pictures come from a stand-in loader: nothing leaves the
// machine. Prints "composer_render_demo: wrote FILE" per picture.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/composer/chat_input.h"
#include "chat/emoji/emoji_picker_collection_view.h"
#include "chat/images/chat_assets.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/assets.h"
#include "platform/image/fake_image_loader.h"
#include "platform/ui/label.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/script/script_touch_handler.h"
#include "platform/ui/window.h"
#include "platform/foundation/command_line.h"

namespace {

using foundation::Value;
using graphics::Color;
using graphics::Rect;

// Wraps each composer in a rounded box that clips it, with the input inset 12 points on each side,
// so a 366-point box holds a 342-point input. The touch handler gets empty weak host and bridge
// pointers, since no script runs in this program.
std::shared_ptr<cvn::CVNChatInput> AddComposer(const std::shared_ptr<ui::View>& parent, Rect frame,
                                               const std::string& placeholder) {
  auto box = ui::Make<ui::View>();
  box->setFrame(frame);
  box->setBackgroundColor(cvn::primary500Color());
  box->layer().setCornerRadius(20);
  box->setClipsToBounds(true);
  parent->addSubview(box);
  auto input = cvn::CVNChatInput::Create(ui::Make<ui::ScriptTouchHandler>(std::weak_ptr<ui::ScriptViewHost>(),
                                                                           std::weak_ptr<bridge::Bridge>()));
  input->setFrame(Rect(12, 0, frame.width() - 24, frame.height()));
  input->setTextColor(cvn::primary100Color());
  input->setTintColor(cvn::linkColor());
  input->placeholderLabel().setText(placeholder);
  input->placeholderLabel().setTextColor(cvn::primary300Color());
  box->addSubview(input);
  return input;
}

// Captions are plain labels in the 13-point semibold theme font, placed above each sample.
void AddCaption(const std::shared_ptr<ui::View>& parent, Rect frame, const std::string& text) {
  auto label = ui::Make<ui::Label>();
  label->setFrame(frame);
  label->setText(text);
  label->setFont(cvn::primarySemiboldFontOfSize(13));
  label->setTextColor(cvn::primary300Color());
  parent->addSubview(label);
}

// Stacks three samples at y 40, 124 and 208, each with its caption 24 points above. The 332-point
// window ends 16 points below the last box, since 208 + 108 = 316.
std::shared_ptr<ui::Window> ComposerScreen() {
  auto window = ui::Make<ui::Window>();
  window->setFrame(Rect(0, 0, 390, 332));
  window->setBackgroundColor(cvn::primary630Color());
  window->makeKeyAndVisible();

  AddCaption(window, Rect(16, 16, 358, 20), "Empty: the placeholder shows");
  AddComposer(window, Rect(12, 40, 366, 40), "Message #general");

  AddCaption(window, Rect(16, 100, 358, 20), "Focused, \"abc\" marked as a spoiler");
  auto marked = AddComposer(window, Rect(12, 124, 366, 40), "Message #general");
  marked->setText("x abc y \xF0\x9F\x98\x80");
  marked->setMarkAsSpoilerTitle("Mark as Spoiler");
  // Selects from offset 2 for 3 units, which covers "abc" in the text, so markAsSpoiler has a
  // range to act on.
  marked->setSelectedRange({2, 3});
  marked->markAsSpoiler();
  // Focus is given after the mark is made, so the picture shows the composer focused with the mark
  // in place.
  marked->becomeFirstResponder();

  AddCaption(window, Rect(16, 184, 358, 20), "Long text: 100 points high, then it scrolls");
  auto tall = AddComposer(window, Rect(12, 208, 366, 108), "Message #general");
  std::string text;
  // Twelve lines are used so the text runs well past the box's height.
  for (int i = 1; i <= 12; ++i) text += "Line " + std::to_string(i) + " of a long message.\n";
  tall->setText(text);
  // Lays out all three composers before the window is returned to be drawn.
  window->layoutIfNeeded();
  return window;
}

// Section data as the script sends it.
Value PickerData() {
  // Builds the entries drawn as text from the sprite sheet. count must not exceed the list's
  // length, and the calls below pass each array's exact size: 5, 24 and 8.
  auto textEmojis = [](const char* const* list, int count) {
    Value emojis = Value::NewArray();
    for (int i = 0; i < count; ++i) {
      emojis.array()->push_back(foundation::MakeDictionary({{"useSpriteSheet", true}, {"surrogates", list[i]}}));
    }
    return emojis;
  };
  static const char* const kRecent[] = {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x82", "\xE2\x9D\xA4", "\xE2\x98\xBA",
                                        "\xE2\x98\x85"};
  static const char* const kPeople[] = {
      "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", "\xF0\x9F\x98\x82", "\xF0\x9F\x98\x83", "\xF0\x9F\x98\x84",
      "\xF0\x9F\x98\x85", "\xF0\x9F\x98\x86", "\xF0\x9F\x98\x87", "\xF0\x9F\x98\x88", "\xF0\x9F\x98\x89",
      "\xF0\x9F\x98\x8A", "\xF0\x9F\x98\x8B", "\xF0\x9F\x98\x8C", "\xF0\x9F\x98\x8D", "\xF0\x9F\x98\x8E",
      "\xF0\x9F\x98\x8F", "\xF0\x9F\x98\x90", "\xF0\x9F\x98\x91", "\xF0\x9F\x98\x92", "\xF0\x9F\x98\x93",
      "\xF0\x9F\x98\x94", "\xF0\x9F\x98\x95", "\xF0\x9F\x98\x96", "\xF0\x9F\x98\x97"};
  static const char* const kNature[] = {"\xE2\x98\x80", "\xE2\x98\x81", "\xE2\x98\x82", "\xE2\x98\x83",
                                        "\xE2\x9D\x84", "\xE2\x98\x84", "\xE2\x9A\xA1", "\xE2\x98\x98"};
  // The seven custom entries carry only a URL, so their pictures go through the shared image
  // loader and wait until ServePictures answers them.
  Value custom = Value::NewArray();
  for (int i = 0; i < 7; ++i) {
    custom.array()->push_back(
        foundation::MakeDictionary({{"url", "https://cdn.example/emojis/" + std::to_string(i) + ".png"}}));
  }
  // In this order, sections are indexed 0 recent, 1 Custom, 2 People and 3 Nature. Only the recent
  // section has a null title; the others have string titles.
  return foundation::MakeArray({
      foundation::MakeDictionary({{"title", Value()}, {"category", "recent"}, {"emojis", textEmojis(kRecent, 5)}}),
      foundation::MakeDictionary({{"title", "Custom"}, {"category", "custom"}, {"emojis", custom}}),
      foundation::MakeDictionary({{"title", "People"}, {"category", "people"}, {"emojis", textEmojis(kPeople, 24)}}),
      foundation::MakeDictionary({{"title", "Nature & Weather"}, {"category", "nature"},
                                  {"emojis", textEmojis(kNature, 8)}}),
  });
}

// Completes every picture load with a coloured tile.
void ServePictures(image::FakeImageLoader& loader) {
  const uint32_t colors[] = {0xFF7289DA, 0xFF43B581, 0xFFFAA61A, 0xFFF04747, 0xFF00B0F4, 0xFFEB459E, 0xFF57F287};
  int n = 0;
  for (const auto& request : loader.pending()) {
    image::IconStyle style;
    // Shapes alternate by request order: even requests get rounded squares and odd ones circles.
    // Colours cycle through the seven entries, so request n takes colour n % 7.
    style.shape = n % 2 ? image::IconShape::kCircle : image::IconShape::kRoundedRect;
    style.size = {32, 32};
    style.scale = 2;
    style.cornerRadius = 8;
    style.color = cvn::argbColor(colors[n++ % 7]);
    loader.complete(request.id, image::MakeIcon(style));
  }
  // Runs whatever the completions queued on the main run loop, so the pictures are in place before
  // the window is laid out and drawn.
  foundation::RunLoop::Main()->runPending();
}

// Places a light grid at x 0 and a dark one at x 390, each 390 by 400 below a 40-point caption
// band, in one 780 by 440 window.
std::shared_ptr<ui::Window> PickerScreen(image::FakeImageLoader& loader) {
  auto window = ui::Make<ui::Window>();
  window->setFrame(Rect(0, 0, 780, 440));
  window->setBackgroundColor(cvn::primary700Color());
  window->makeKeyAndVisible();
  const bool darkness[] = {false, true};
  for (int i = 0; i < 2; ++i) {
    double x = i * 390.0;
    AddCaption(window, Rect(x + 16, 10, 358, 20), darkness[i] ? "Dark, scrolled to \"People\"" : "Light");
    auto grid = cvn::CVNEmojiPickerCollectionView::Create();
    grid->setFrame(Rect(x, 40, 390, 400));
    grid->setDark(darkness[i]);
    grid->setBackgroundColor(darkness[i] ? cvn::primary600Color() : Color::White());
    window->addSubview(grid);
    grid->updateData(PickerData(), false);
    if (darkness[i]) {
      // Section 2 is People in PickerData's order.
      grid->scrollToSection(2);
      // The animation runs on the clock: let it finish.
      foundation::RunLoop::Main()->runUntil([&] { return !grid->isScrollingAnimationRunning(); },
                                            std::chrono::seconds(5));
    }
    grid->layoutIfNeeded();
  }
  // Pictures are served once, after both grids are built and laid out, so a single pass answers
  // the requests that both grids have made by then.
  ServePictures(loader);
  window->layoutIfNeeded();
  return window;
}

// Draws root at scale 2 to NAME.png, then dumps its view tree to NAME.json. The dump is skipped if
// the picture fails, and either failure prints the shared error and returns false. On success only
// the PNG path is reported.
bool Write(ui::View& root, const std::filesystem::path& dir, const std::string& name) {
  std::string error;
  std::filesystem::path png = dir / (name + ".png");
  std::filesystem::path json = dir / (name + ".json");
  if (!ui::WriteViewPng(root, 2, png.string(), &error) || !ui::WriteViewDump(root, json.string(), &error)) {
    std::fprintf(stderr, "composer_render_demo: %s\n", error.c_str());
    return false;
  }
  std::printf("composer_render_demo: wrote %s\n", png.string().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // When the check returns a status, main exits with it and draws nothing. One path argument is
  // expected.
  if (auto status = foundation::CheckPathArguments(
          argc, argv, "corvane_composer_render_demo", {1},
          "usage: corvane_composer_render_demo OUT_DIR\n"))
    return *status;
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The chat assets are registered and the shared loader is installed before any view is made.
  cvn::RegisterChatAssets();
  auto loader = std::make_shared<image::FakeImageLoader>();
  image::SetSharedImageLoader(loader);

  bool ok = Write(*ComposerScreen(), dir, "composer");
  // Write comes first in the && so the picker is still written when the composer fails, and ok
  // stays false once either write has failed.
  ok = Write(*PickerScreen(*loader), dir, "emoji_picker") && ok;
  // Clears the shared loader before the local pointer to it goes out of scope.
  image::SetSharedImageLoader(nullptr);
  // The exit code is 0 only if both files pairs were written, and 1 otherwise.
  return ok ? 0 : 1;
}
