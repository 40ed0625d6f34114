// corvane_chat_embeds_demo OUT_DIR: draws the chat's content views as a
// message row would hold them and writes each screen as PNG (scale 2) with
// its JSON dump: embeds.png (the card forms, bare media, a covered embed,
// dark; embeds_light.png), activity.png (the activity-feed card's post,
// strip, error and resolving builds) and reactions.png (pills by "me",
// custom and standard emoji, the add pill, wrapping; reactions_light.png). Pictures come from a
// stand-in loader that answers every load at once with a generated
// picture; nothing leaves the machine. Prints "chat_embeds_demo: wrote
// PATH" per file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/embeds/activity_embed_view.h"
#include "chat/embeds/embed_view.h"
#include "chat/images/chat_assets.h"
#include "chat/reactions/reactions_view.h"
#include "chat/views/label.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/image_loader.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/window.h"
#include "platform/foundation/command_line.h"

namespace {

using foundation::Value;

// A 390-point screen with 16 points of padding on each side gives a 358-point content column and a
// 430-point row.
constexpr double kScreenWidth = 390;
constexpr double kPagePadding = 16;
// The content column of a message row; the row itself ("constrainedWidth")
// is 72 points wider (its insets).
constexpr double kColumnWidth = kScreenWidth - 2 * kPagePadding;
constexpr double kRowWidth = kColumnWidth + 72;

// A sample that fails to parse is reported and becomes a default Value. The page still renders,
// with that view built from nothing.
Value Json(const std::string& text) {
  std::optional<Value> value = Value::ParseJson(text);
  if (!value) std::fprintf(stderr, "chat_embeds_demo: bad sample %s\n", text.c_str());
  return value.value_or(Value());
}

// A diagonal two-colour picture, so scaling and clipping show.
graphics::ImagePtr Picture(graphics::Size size, uint32_t from, uint32_t to) {
  // Sides are truncated to whole pixels and kept at 1 or more, so a zero or fractional request
  // still yields an image.
  const int w = std::max(1, static_cast<int>(size.width)), h = std::max(1, static_cast<int>(size.height));
  auto image = std::make_shared<graphics::Image>(w, h, 1);
  auto channel = [](uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xff); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // t runs from 0 at the top-left to just under 1 at the bottom-right. At the centre of a 100
      // x 50 picture, x = 50 and y = 25 give (0.5 + 0.5) / 2 = 0.5, an even mix.
      const double t = (static_cast<double>(x) / w + static_cast<double>(y) / h) / 2;
      auto mix = [&](int shift) {
        // Each channel blends linearly between the two colours; the shifts 16, 8 and 0 pick the
        // three bytes of each 0xRRGGBB value.
        return static_cast<uint8_t>(channel(from, shift) * (1 - t) + channel(to, shift) * t);
      };
      image->setPixel(x, y, {mix(16), mix(8), mix(0), 255});
    }
  }
  image->setHasAlpha(false);
  return image;
}

// Answers every load with a picture of the size asked for (or 64 x 64).
void CompleteLoads(image::FakeImageLoader& loader) {
  // Colour pairs are handed out in turn, so neighbouring pictures differ.
  static const uint32_t kColours[][2] = {{0x5865f2, 0xeb459e}, {0x57f287, 0x1abc9c}, {0xfee75c, 0xed4245}};
  size_t n = 0;
  // Four rounds, so that loads requested while earlier results are delivered are still answered in
  // a later round.
  for (int round = 0; round < 4; ++round) {
    for (const image::FakeImageLoader::Request& request : loader.pending()) {
      graphics::Size size = request.size;
      // A request without a size gets 64 x 64. The size is then multiplied by the request's scale.
      if (size.width <= 0 || size.height <= 0) size = {64, 64};
      size.width *= request.scale;
      size.height *= request.scale;
      const auto& colours = kColours[n++ % std::size(kColours)];
      loader.complete(request.id, Picture(size, colours[0], colours[1]));
    }
    // Success work hops through a global queue to main.
    foundation::RunLoop::Main()->runUntil([] { return false; }, std::chrono::milliseconds(150));
  }
}

class Page {
 public:
  explicit Page(uint32_t background) {
    // The window starts 100 high; write resizes it to the laid-out content.
    window_->setFrame({0, 0, kScreenWidth, 100});
    window_->setBackgroundColor(cvn::argbColor(0xff000000 | background));
    root_->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(kScreenWidth);
      layout.setPadding(flex::Edge::kAll, kPagePadding);
    });
    window_->addSubview(root_);
  }

  // A caption, then the view in a message's content column.
  void add(const std::string& caption, std::shared_ptr<ui::View> view, bool dark) {
    // The caption colour follows the page's theme.
    auto label = cvn::CVNLabel::newWithFont(cvn::primarySemiboldFontOfSize(11, false),
                                            dark ? cvn::primary300Color() : cvn::primary500Color());
    label->setText(Value(caption));
    label->configureLayout([](ui::FlexLayout& layout) {
      layout.setMargin(flex::Edge::kTop, 14);
      layout.setMargin(flex::Edge::kBottom, 4);
    });
    root_->addSubview(label);
    auto column = ui::Make<ui::View>();
    // The column is fixed at kColumnWidth, so every view is laid out at a message row's content
    // width.
    column->configureLayout([](ui::FlexLayout& layout) { layout.setWidth(kColumnWidth); });
    column->addSubview(std::move(view));
    root_->addSubview(column);
  }

  bool write(const std::filesystem::path& png) {
    // The first layout, with a free height, measures the content; the window is sized to that
    // height and laid out again within the new frame.
    root_->flexLayout().applyLayout(true, ui::LayoutFlexibility::kHeight);
    window_->setFrame({0, 0, kScreenWidth, root_->frame().size.height});
    root_->flexLayout().applyLayout(true, ui::LayoutFlexibility::kHeight);
    std::string error;
    std::filesystem::path json = png;
    json.replace_extension(".json");
    // The PNG is rendered at scale 2, and the dump goes beside it with a .json extension. Either
    // failing reports the error and returns false.
    if (!ui::WriteViewPng(*window_, 2, png, &error) || !ui::WriteViewDump(*window_, json, &error)) {
      std::fprintf(stderr, "chat_embeds_demo: %s: %s\n", png.c_str(), error.c_str());
      return false;
    }
    std::printf("chat_embeds_demo: wrote %s\n", png.c_str());
    return true;
  }

 private:
  std::shared_ptr<ui::Window> window_ = ui::Make<ui::Window>();
  std::shared_ptr<ui::View> root_ = ui::Make<ui::View>();
};

// std::to_string writes 430 as "430.000000", which still parses as a JSON number.
Value Context(bool dark) {
  return Json(std::string(R"({"id":"m1","type":"embed","index":0,"constrainedWidth":)") +
              std::to_string(kRowWidth) + ",\"dark\":" + (dark ? "true" : "false") + "}");
}

// Colours as the script sends them: 0xAARRGGBB numbers.
std::string C(uint32_t argb) { return std::to_string(argb); }

// Each embed's own "dark" mirrors the page theme, because textViewWithEmbed reads "dark" from the
// embed rather than the context.
void AddEmbeds(Page& screen, bool dark) {
  const std::string theme = dark ? "true" : "false";
  const std::string header = C(dark ? 0xffffffff : 0xff060607);
  const std::string body = C(dark ? 0xffdcddde : 0xff2e3338);
  // This rich embed has an image and still gets the side thumbnail, since it has no "video".
  screen.add("rich: provider, author, linked title, description, fields, image, footer",
             cvn::CVNEmbedView::initWithEmbed(
                 Json(R"({"type":"rich","borderLeftColor":)" + C(0xff5865f2) + R"(,"dark":)" + theme +
                      R"(,"provider":{"name":"Corvane News"},"providerColor":)" + C(0xff8e9297) +
                      R"(,"author":{"name":"Ada Lovelace","iconURL":"https://media.example/ada.png"},)" +
                      R"("headerTextColor":)" + header + R"(,"bodyTextColor":)" + body +
                      R"(,"title":"The analytical engine, revisited","url":"https://news.example/engine",)" +
                      R"("description":[{"type":"text","content":"Notes on "},{"type":"strong","content":[{"type":"text","content":"Bernoulli numbers"}]},{"type":"text","content":" and looms."}],)" +
                      R"("fields":[{"name":"Year","value":"1843"},{"name":"Pages","value":"65"}],)" +
                      R"("image":{"url":"https://media.example/engine.png","width":800,"height":400},)" +
                      R"("thumbnail":{"url":"https://media.example/t.png","width":80,"height":80},)" +
                      R"("footer":{"content":"Corvane News · 1843","iconURL":"https://media.example/f.png"}})"),
                 Context(dark)),
             dark);
  // With no "image" and no "video" this is not inline. No media is built, so the "thumbnail"
  // becomes the 70 x 70 side thumbnail linked to the embed's "url".
  screen.add("video: title and side thumbnail (70 x 70, a link)",
             cvn::CVNEmbedView::initWithEmbed(
                 Json(R"({"type":"video","borderLeftColor":)" + C(0xffed4245) +
                      R"(,"title":"A looping clip","url":"https://video.example/clip","headerTextColor":)" +
                      header + R"(,"thumbnail":{"url":"https://media.example/clip.png","width":320,"height":180}})"),
                 Context(dark)),
             dark);
  // It has an image and no author or title, so isInlineEmbed holds. The ".gif" ending of the image
  // URL makes it animated.
  screen.add("image without author and title: bare media",
             cvn::CVNEmbedView::initWithEmbed(
                 Json(R"({"type":"image","url":"https://media.example/cat.gif",)"
                      R"("image":{"url":"https://media.example/cat.gif","width":300,"height":200}})"),
                 Context(dark)),
             dark);
  // The non-empty "spoiler" puts the cover over the card until a tap fades it.
  screen.add("covered by a spoiler until tapped",
             cvn::CVNEmbedView::initWithEmbed(
                 Json(R"({"type":"rich","spoiler":"Spoiler","borderLeftColor":)" + C(0xfffee75c) +
                      R"(,"title":"Hidden title","headerTextColor":)" + header +
                      R"(,"description":"The ending.","bodyTextColor":)" + body + "}"),
                 Context(dark)),
             dark);
}

void AddActivityCards(Page& screen) {
  // Colour keys shared by all four samples; each sample adds the keys that select its build.
  const std::string colours = R"("titleColor":)" + C(0xffffffff) + R"(,"bodyColor":)" + C(0xffb9bbbe) +
                              R"(,"footerColor":)" + C(0xff8e9297) + R"(,"backgroundColor":)" + C(0xff2f3136) +
                              R"(,"borderColor":)" + C(0xff202225);
  // Every sample starts from the same post and row width, so the other builds differ from it only
  // by their added keys.
  const std::string post = R"("type":"application_news","applicationNewsId":"n1","url":"https://news.example/p",)"
                           R"("title":"Patch 1.2 is out","bodyText":"Three new maps, a reworked economy and a )"
                           R"(long list of fixes that goes on well past the three lines a card shows, so it is )"
                           R"(cut short with an ellipsis.","footerText":"Corvane Games · 2 days ago",)"
                           R"("authorThumbnailUrl":"https://media.example/author.png","constrainedWidth":)" +
                           std::to_string(kRowWidth) + ",";
  // The cover sample also sets "seperatorColor"; the strip sample leaves it out.
  screen.add("post with a cover, separator and footer",
             cvn::CVNActivityEmbedView::initWithModel(
                 Json("{" + post + colours + R"(,"seperatorColor":)" + C(0xff40444b) +
                      R"(,"coverImageContext":{"url":"https://media.example/cover.png","width":640,"height":240,)"
                      R"("link":"https://news.example/p"}})")),
             true);
  screen.add("post with the coloured strip, no separator",
             cvn::CVNActivityEmbedView::initWithModel(
                 Json("{" + post + colours + R"(,"embedHeaderColor":)" + C(0xff5865f2) + "}")),
             true);
  // All four error texts are present, which selects the error panel over the post.
  screen.add("error panel with the refresh button",
             cvn::CVNActivityEmbedView::initWithModel(Json(
                 "{" + post + colours +
                 R"(,"errorImageUrl":"https://media.example/error.png","errorTitle":"Could not load this post",)"
                 R"("errorSubHeaderText":"Check your connection and try again.","errorButtonText":"Refresh",)"
                 R"("errorButtonColor":)" +
                 C(0xff5865f2) + R"(,"errorButtonTextColor":)" + C(0xffffffff) + R"(,"errorTitleColor":)" +
                 C(0xffffffff) + R"(,"errorSubHeaderColor":)" + C(0xffb9bbbe) + "}")),
             true);
  // "resolvingColor" selects the skeleton, ahead of both the error panel and the post.
  screen.add("resolving: the skeleton",
             cvn::CVNActivityEmbedView::initWithModel(
                 Json("{" + post + colours + R"(,"resolvingColor":)" + C(0xff40444b) + "}")),
             true);
}

void AddReactions(Page& screen, bool dark) {
  const std::string theme = dark ? "true" : "false";
  // The entries cover "me" on and off, a custom emoji with a "src", an empty "src" and an empty
  // emoji object.
  const Value reactions = Json(
      R"([{"emoji":{"name":"★"},"count":12,"me":true},{"emoji":{"name":"♫"},"count":3},)"
      R"({"emoji":{"src":"https://cdn.example/emojis/party.png","name":"party"},"count":7},)"
      R"({"emoji":{"src":"","name":"☕"},"count":1,"me":true},{"emoji":{},"count":2},)"
      R"({"emoji":{"name":"❤"},"count":40},{"emoji":{"name":"☺"},"count":5},{"emoji":{"name":"✔"},"count":9}])");
  screen.add(std::string(dark ? "dark" : "light") + ": me, not me, custom, empty src, no emoji, add pill, wrapping",
             cvn::CVNReactionsView::initWithReactions(
                 reactions, Json(R"({"id":"m1","dark":)" + theme + R"(,"canAddNewReactions":true})")),
             dark);
}

}  // namespace

int main(int argc, char** argv) {
  // CheckPathArguments returns a status to exit with when the arguments are wrong, and nothing
  // otherwise.
  if (auto status = foundation::CheckPathArguments(
          argc, argv, "corvane_chat_embeds_demo", {1}, "usage: corvane_chat_embeds_demo OUT_DIR\n"))
    return *status;
  const std::filesystem::path out = argv[1];
  std::error_code error;
  // An existing directory is not an error. The error_code overload reports failure without
  // throwing.
  std::filesystem::create_directories(out, error);
  if (error) {
    std::fprintf(stderr, "chat_embeds_demo: %s: %s\n", out.c_str(), error.message().c_str());
    return 1;
  }
  cvn::RegisterChatAssets();
  auto loader = std::make_shared<image::FakeImageLoader>();
  // Installed before any page is built, so every load the views start lands in this loader's
  // pending list.
  image::SetSharedImageLoader(loader);

  Page embeds(0x36393f);
  AddEmbeds(embeds, true);
  Page lightEmbeds(0xffffff);
  AddEmbeds(lightEmbeds, false);
  Page activity(0x36393f);
  AddActivityCards(activity);
  Page reactions(0x36393f);
  AddReactions(reactions, true);
  Page lightReactions(0xffffff);
  AddReactions(lightReactions, false);
  // All pages exist before any load is answered, so one pass serves every page.
  CompleteLoads(*loader);

  // && stops at the first failing write, and the remaining files are not written.
  const bool ok = embeds.write(out / "embeds.png") && lightEmbeds.write(out / "embeds_light.png") &&
                  activity.write(out / "activity.png") && reactions.write(out / "reactions.png") &&
                  lightReactions.write(out / "reactions_light.png");
  // The shared loader is cleared before main returns.
  image::SetSharedImageLoader(nullptr);
  return ok ? 0 : 1;
}
