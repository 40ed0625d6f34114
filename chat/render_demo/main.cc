// corvane_chat_render_demo OUT.png OUT.json: draws message-like rows built
// on the chat's base cell (avatars from URLs, circular and with a corner
// radius, an acronym avatar, the jump line, picture, gif, video and file
// attachments, a spoiler cover), writes them as PNG at scale 2 and as a
// JSON dump, and prints "chat_render_demo: wrote N views". Remote pictures
// come from an in-process loader that answers with generated gradients.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/cells/table_view_cell.h"
#include "chat/images/chat_assets.h"
#include "chat/views/attachment_view.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "chat/views/message_jump_info_view.h"
#include "chat/views/thumbnail_view.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/operations.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/window.h"

namespace {

using foundation::Value;
using graphics::Color;

Value FromJson(const std::string& text) { return Value::ParseJson(text).value_or(Value()); }

// A message row as the list lays it out: 14 + avatar 40 + 10 on the left,
// 8 on the right, the content column beside the avatar.
class DemoMessageCell : public cvn::CVNTableViewCell {
 public:
  using Fill = std::function<void(ui::View& column)>;

  void setUpRow(const std::shared_ptr<cvn::CVNAvatarView>& avatar, const std::string& author, const Fill& fill) {
    avatar->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(40);
      layout.setHeight(40);
      layout.setMargin(flex::Edge::kRight, 10);
    });
    contentView().addSubview(avatar);
    auto column = ui::Make<ui::View>();
    column->configureLayout([](ui::FlexLayout& layout) {
      layout.setFlexGrow(1);
      layout.setFlexShrink(1);
    });
    auto name = cvn::CVNLabel::newWithFont(cvn::primarySemiboldFontOfSize(15), Color::White(), 1);
    name->setText(Value(author));
    name->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 4); });
    column->addSubview(name);
    fill(*column);
    contentView().addSubview(column);
  }

 protected:
  void configureSubviews() override {
    contentView().configureLayout([](ui::FlexLayout& layout) {
      layout.setFlexDirection(flex::FlexDirection::kRow);
      layout.setAlignItems(flex::Align::kFlexStart);
      layout.setPadding(flex::Edge::kLeft, 14);
      layout.setPadding(flex::Edge::kRight, 8);
      layout.setPadding(flex::Edge::kVertical, 8);
    });
  }
};

Value Context(int index, bool dark, const char* extra = "") {
  return FromJson(std::string(R"({"id":"m)") + std::to_string(index) + R"(","type":"attachment","index":0,"dark":)" +
              (dark ? "true" : "false") + R"(,"constrainedWidth":390)" + extra + "}");
}

graphics::ImagePtr Gradient(int width, int height, Color from, Color to) {
  return std::make_shared<graphics::Image>(image::LinearGradientImage(
      width, height, 1, {0, 0}, {static_cast<double>(width), static_cast<double>(height)},
      image::MakeStops({from, to}, {})));
}

size_t CountViews(const ui::View& view) {
  size_t n = 1;
  for (const auto& subview : view.subviews()) n += CountViews(*subview);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane_chat_render_demo OUT.png OUT.json\n");
    return 2;
  }
  cvn::RegisterChatAssets();
  auto loader = std::make_shared<image::FakeImageLoader>();
  image::SetSharedImageLoader(loader);

  auto window = ui::Make<ui::Window>();
  window->setFrame({0, 0, 390, 844});
  window->setBackgroundColor(cvn::argbColor(0xFF36393F));

  std::vector<std::shared_ptr<DemoMessageCell>> cells;
  auto add = [&](std::shared_ptr<cvn::CVNAvatarView> avatar, const std::string& author,
                 const DemoMessageCell::Fill& fill) {
    auto cell = cvn::CVNTableViewCell::init<DemoMessageCell>();
    cell->setUpRow(avatar, author, fill);
    cells.push_back(cell);
  };

  // A circular avatar, the jump line and a picture.
  auto round = cvn::CVNAvatarView::initWithSize({40, 40});
  round->setURLString("https://cdn.example/avatars/grace.png");
  add(round, "Grace", [](ui::View& column) {
    auto jump = cvn::CVNMessageJumpInfoView::initWithChannelName("general", "Corvane HQ", true);
    jump->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 4); });
    column.addSubview(jump);
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/sunset.png","filename":"sunset.png","width":1000,"height":500})"),
        Context(1, true)));
  });
  // An acronym avatar and a file row.
  auto acronym = cvn::CVNAvatarView::initWithSize({40, 40});
  acronym->setWithAcronym("CVN");
  add(acronym, "Corvane Bot", [](ui::View& column) {
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/notes.pdf","filename":"release-notes-2026.pdf","size":"1.2 MB"})"),
        Context(2, true)));
  });
  // A rounded-corner avatar, a spoiler and a gif still loading.
  auto square = cvn::CVNAvatarView::initWithSize({40, 40});
  square->setURLString("https://cdn.example/avatars/ada.png", 10);
  add(square, "Ada", [](ui::View& column) {
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/plot.png","filename":"plot.png","width":640,"height":240,)"
             R"("spoiler":"SPOILER"})"),
        Context(3, true)));
    auto gap = ui::Make<ui::View>();
    gap->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(6); });
    column.addSubview(gap);
    column.addSubview(cvn::CVNThumbnailView::initWithThumbnail(
        FromJson(R"({"url":"https://media.example/never.gif","width":200,"height":120})"), {300, 422},
        Context(4, true), true));
  });
  // A looping video over its picture (no decoder here: the picture shows).
  auto video = cvn::CVNAvatarView::initWithSize({40, 40});
  video->setURLString("https://cdn.example/avatars/linus.png");
  add(video, "Linus", [](ui::View& column) {
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/clip.png","videoUrl":"https://media.example/clip.mp4",)"
             R"("filename":"clip.gifv","width":480,"height":270})"),
        Context(5, true)));
  });

  // Leave the gif's load pending: its placeholder shows.
  std::string pendingGif = "https://media.example/never.gif";
  for (const auto& request : loader->pending()) {
    if (request.url != pendingGif) {
      loader->complete(request.id, Gradient(request.url.find("avatar") != std::string::npos ? 120 : 1000,
                                            request.url.find("avatar") != std::string::npos ? 120 : 500,
                                            cvn::brandColor(), Color{0.95f, 0.55f, 0.2f, 1}));
    }
  }
  foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(300));

  double y = 40;
  for (const auto& cell : cells) {
    const graphics::Size size = cell->sizeThatFits({390, 0});
    cell->setFrame({0, y, size.width, size.height});
    window->addSubview(cell);
    y += size.height;
  }
  window->layoutIfNeeded();

  std::string error;
  if (!ui::WriteViewPng(*window, 2, argv[1], &error) || !ui::WriteViewDump(*window, argv[2], &error)) {
    std::fprintf(stderr, "chat_render_demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("chat_render_demo: wrote %zu views\n", CountViews(*window));
  image::SetSharedImageLoader(nullptr);
  return 0;
}
