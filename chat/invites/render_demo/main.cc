// corvane_invite_render_demo OUT.png OUT.json: draws the invitation cards
// (server invites with a splash, counts and channel rows, one still
// resolving; a gift code; activity invites of every kind) in a dark and a
// light column, writes them as PNG at scale 2 and as a JSON dump, and prints
// "invite_render_demo: wrote N views". Remote pictures come from an
// in-process loader that answers with generated colour bands.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/theme/colors.h"
#include "chat/images/chat_assets.h"
#include "chat/invites/activity_invite_view.h"
#include "chat/invites/gift_code_embed_view.h"
#include "chat/invites/guild_invite_embed_view.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/operations.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/window.h"
#include "platform/foundation/command_line.h"

namespace {

using foundation::Value;
using graphics::Color;

// Parses one card's JSON. On a parse failure it prints the offending text to stderr and returns a
// default Value, so the card is still built and the demo carries on.
Value FromJson(const std::string& text) {
  std::optional<Value> value = Value::ParseJson(text);
  if (!value) std::fprintf(stderr, "invite_render_demo: bad JSON %s\n", text.c_str());
  return value.value_or(Value());
}

// Colour numbers as the script sends them (0xAARRGGBB).
std::string Argb(uint32_t argb) { return std::to_string(argb); }

// Vivid bands, so desaturation and fades show.
graphics::ImagePtr Bands(int width, int height) {
  // The gradient runs from the origin to (width, height / 3), so the five stops lie diagonally and
  // steeply across the picture. For a 96 by 96 request the end point is (96, 32). The image is
  // made at scale 1.
  return std::make_shared<graphics::Image>(image::LinearGradientImage(
      width, height, 1, {0, 0}, {static_cast<double>(width), static_cast<double>(height) / 3},
      image::MakeStops({Color{0.95f, 0.25f, 0.2f, 1}, Color{0.98f, 0.8f, 0.2f, 1}, Color{0.2f, 0.75f, 0.35f, 1},
                        Color{0.2f, 0.45f, 0.95f, 1}, Color{0.7f, 0.3f, 0.9f, 1}},
                       {})));
}

// Each column is 390 wide with 12 of padding on every side. The dark column uses 0xFF36393F and
// the light one white, so the same cards can be compared side by side.
std::shared_ptr<ui::View> Column(bool dark) {
  auto column = ui::Make<ui::View>();
  column->setBackgroundColor(dark ? cvn::argbColor(0xFF36393F) : Color::White());
  column->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(390);
    layout.setPadding(flex::Edge::kAll, 12);
  });
  return column;
}

// The column's direct child is a row-direction slot, not the card itself. The slot carries the
// 12-point gap under each card, so every card added through here has that spacing without setting
// a margin of its own.
void Add(ui::View& column, std::shared_ptr<ui::View> card) {
  auto slot = ui::Make<ui::View>();
  slot->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kBottom, 12);
    layout.setFlexDirection(flex::FlexDirection::kRow);
  });
  slot->addSubview(std::move(card));
  column.addSubview(slot);
}

// Counts the view itself plus every descendant, recursively. For example, a row holding two empty
// columns gives 3. The final "wrote N views" line uses this number.
size_t CountViews(const ui::View& view) {
  size_t n = 1;
  for (const auto& subview : view.subviews()) n += CountViews(*subview);
  return n;
}

// Builds the shared card JSON with the palette for the column. The `extra` argument must begin
// with a comma, because it is pasted straight after "titleColor" and before the closing brace.
// Colours go in as decimal strings of the ARGB word; for example, 0xFF000000 becomes 4278190080.
std::string Card(bool dark, const std::string& extra) {
  const uint32_t background = dark ? 0xFF2F3136 : 0xFFF2F3F5;
  const uint32_t border = dark ? 0xFF202225 : 0xFFE3E5E8;
  const uint32_t title = dark ? 0xFFFFFFFF : 0xFF060607;
  return R"({"backgroundColor":)" + Argb(background) + R"(,"borderColor":)" + Argb(border) +
         R"(,"headerColor":)" + Argb(0xFFB9BBBE) + R"(,"titleColor":)" + Argb(title) + extra + "}";
}

// Both columns get the same seven cards; only the palette and the party's "expired" flag differ.
// Because `d` feeds that flag, the party is drawn expired in the dark column and still open in the
// light one.
void FillColumn(ui::View& column, bool dark) {
  const std::string d = dark ? "true" : "false";
  // A server invite over its splash (radial fade), counts row, accept button.
  Add(column, cvn::CVNGuildInviteEmbedView::initWithInvite(
                  FromJson(Card(dark, R"(,"headerText":"YOU'VE BEEN INVITED TO JOIN A SERVER",)"
                                      R"("titleText":"Corvane Flyers","subtitle":"","onlineText":"1,204 Online",)"
                                      R"("memberText":"18,330 Members","thumbnailUrl":"https://cdn.example/icon.png",)"
                                      R"("splashUrl":"https://cdn.example/splash.png","splashHasRadialGradient":true,"splashOpacity":0.6,)"
                                      R"("acceptLabelText":"Joined","canBeAccepted":true,"embedCanBeTapped":true,)"
                                      R"("acceptLabelBackgroundColor":)" +
                                      Argb(0xFF3BA55C) + R"(,"acceptLabelColor":)" + Argb(0xFFFFFFFF) + "")),
                  dark, std::string("m1"), 0));
  // A channel invite with an acronym icon; a plain subtitle below it.
  Add(column, cvn::CVNGuildInviteEmbedView::initWithInvite(
                  FromJson(Card(dark, R"(,"headerText":"AN INVITE TO A CHANNEL","titleText":"Night Owls",)"
                                      R"("thumbnailText":"NO","subtitle":"","channelIcon":"https://cdn.example/ch.png",)"
                                      R"("channelName":"late-chat","bodyText":"Come and say hello after midnight.")")),
                  dark, std::string("m1"), 1));
  // Still resolving: the placeholder bars.
  Add(column, cvn::CVNGuildInviteEmbedView::initWithInvite(
                  FromJson(Card(dark, R"(,"resolvingGradientStart":)" + Argb(dark ? 0xFF40444B : 0xFFE3E5E8) +
                                      R"(,"resolvingGradientEnd":)" + Argb(dark ? 0xFF2F3136 : 0xFFF2F3F5) +
                                      R"(,"titleText":"never shown","embedCanBeTapped":true)")),
                  dark, std::string("m2"), 0));
  // A gift code with a bordered accept button.
  Add(column, cvn::CVNGiftCodeEmbedView::initWithGiftCode(
                  FromJson(Card(dark, R"(,"headerText":"A GIFT FOR YOU","titleText":"Corvane Plus, 1 month",)"
                                      R"("subtitle":"Expires in 47 hours","thumbnailText":"C+",)"
                                      R"("thumbnailBackgroundColor":)" +
                                      Argb(0xFF5865F2) +
                                      R"(,"acceptLabelText":"Accept","canBeAccepted":true,"giftCode":"G1FT",)"
                                      R"("acceptLabelBorderColor":)" +
                                      Argb(0xFF5865F2) + R"(,"acceptLabelColor":)" + Argb(0xFF5865F2) + "")),
                  dark));
  // A party with avatars [url, null, url] of 4, then an expired party.
  Add(column, cvn::CVNActivityInviteView::initWithActivityInvite(
                  FromJson(R"({"headerText":"INVITE TO JOIN A PARTY","partyStatus":"In a match: 2 of 4",)"
                           R"("name":"Skyward Racers","coverImage":"https://cdn.example/cover.png",)"
                           R"("avatarsToRender":["https://cdn.example/a1.png",null,"https://cdn.example/a2.png"],)"
                           R"("maxPartySize":4,"isListening":false,"expired":)" +
                           d + "}"),
                  std::string("m3"), dark));
  // A live listen-along: cover, track, artists.
  Add(column, cvn::CVNActivityInviteView::initWithActivityInvite(
                  FromJson(R"({"headerText":"INVITE TO LISTEN ALONG","partyStatus":"Listening with 2 friends",)"
                           R"("name":"Northern Lights","coverImage":"https://cdn.example/album.png",)"
                           R"("subtext":"Aurora;Boreal Quartet;Cassini","avatarsToRender":[],)"
                           R"("maxPartySize":200,"isListening":true,"expired":false})"),
                  std::string("m4"), dark));
  // An ended listen-along: the cover as loaded, inset.
  Add(column, cvn::CVNActivityInviteView::initWithActivityInvite(
                  FromJson(R"({"headerText":"LISTEN ALONG ENDED","partyStatus":"The session is over",)"
                           R"("name":"Northern Lights","coverImage":{"uri":"https://cdn.example/album.png"},)"
                           R"("avatarsToRender":null,"isListening":true,"expired":true})"),
                  std::string("m5"), dark));
}

}  // namespace

// When the argument check returns a status, that status becomes the exit code and nothing is
// drawn. Otherwise argv[1] and argv[2] are the two output paths.
int main(int argc, char** argv) {
  if (auto status = foundation::CheckPathArguments(
          argc, argv, "corvane_invite_render_demo", {2},
          "usage: corvane_invite_render_demo OUT.png OUT.json\n"))
    return *status;
  // Done before any card is built, so the cards are created with the assets already registered.
  cvn::RegisterChatAssets();
  // The fake loader is installed as the shared one before the cards exist, so every image they
  // request sits in its pending list until answered below. It is removed again just before exit.
  auto loader = std::make_shared<image::FakeImageLoader>();
  image::SetSharedImageLoader(loader);

  // The row lays the dark column and then the light column side by side. Aligning to flex-start
  // stops the shorter column from being stretched to the height of the taller one.
  auto window = ui::Make<ui::Window>();
  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kFlexStart);
  });
  auto darkColumn = Column(true);
  auto lightColumn = Column(false);
  FillColumn(*darkColumn, true);
  FillColumn(*lightColumn, false);
  row->addSubview(darkColumn);
  row->addSubview(lightColumn);
  window->addSubview(row);

  // Answers every queued picture request. URLs containing "splash" or "cover" get 512 by 512 bands
  // and all others get 96 by 96. For example, ".../cover.png" gets 512, while ".../album.png" and
  // ".../a1.png" get 96.
  for (const auto& request : loader->pending()) {
    const bool small = request.url.find("splash") == std::string::npos && request.url.find("cover") == std::string::npos;
    loader->complete(request.id, Bands(small ? 96 : 512, small ? 96 : 512));
  }
  // Decoded pictures reach the views through a background queue and main.
  foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(500));

  // Lays the row out flexibly in both directions so it takes its natural size. The window is then
  // sized to exactly that frame at the origin.
  row->flexLayout().applyLayout(false, ui::LayoutFlexibility::kBoth);
  const graphics::Rect frame = row->frame();
  window->setFrame({0, 0, frame.size.width, frame.size.height});
  window->layoutIfNeeded();

  std::string error;
  // The PNG is drawn at scale 2. Because of the `||`, the JSON dump is only attempted when the PNG
  // write succeeds, and `error` holds the message from whichever step failed.
  if (!ui::WriteViewPng(*row, 2, argv[1], &error) || !ui::WriteViewDump(*row, argv[2], &error)) {
    std::fprintf(stderr, "invite_render_demo: %s\n", error.c_str());
    return 1;
  }
  // The count covers the row and everything in it, not the window.
  std::printf("invite_render_demo: wrote %zu views\n", CountViews(*row));
  // Clears the shared loader that was set at startup.
  image::SetSharedImageLoader(nullptr);
  return 0;
}
