// corvane_render_demo OUT.png OUT.json: draws a sample chat-like screen
// with every kind of drawing the renderer knows (backgrounds, borders,
// rounded clipping, alpha groups, a flipped list with counter-flipped
// cells, gradient and shape layers, images by content mode, a template
// image, rich text with decorations, borders, a highlight and an inline
// attachment), writes it as PNG at scale 2 and as a JSON dump, and prints
// "render_demo: wrote N views".
#include <cstdio>
#include <memory>
#include <string>

#include "platform/image/assets.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/window.h"

namespace {

using graphics::Color;
using graphics::Font;
using graphics::Rect;

Color Hex(unsigned rgb, float alpha = 1) {
  return {((rgb >> 16) & 0xff) / 255.f, ((rgb >> 8) & 0xff) / 255.f, (rgb & 0xff) / 255.f, alpha};
}

template <class T = ui::View>
std::shared_ptr<T> Add(const std::shared_ptr<ui::View>& parent, Rect frame) {
  auto view = ui::Make<T>();
  view->setFrame(frame);
  parent->addSubview(view);
  return view;
}

std::shared_ptr<ui::Label> AddLabel(const std::shared_ptr<ui::View>& parent, Rect frame,
                                    const std::string& text, Font font, Color color) {
  auto label = Add<ui::Label>(parent, frame);
  label->setText(text);
  label->setFont(std::move(font));
  label->setTextColor(color);
  return label;
}

graphics::ImagePtr Avatar(unsigned rgb) {
  image::IconSpec spec;
  spec.shape = image::IconShape::kRoundedRect;
  spec.size = {40, 40};
  spec.scale = 2;
  spec.cornerRadius = 6;
  spec.color = Hex(rgb);
  return image::MakeIcon(spec);
}

text::AttributedString Message(const std::shared_ptr<ui::View>& emoji) {
  const Color body = Hex(0xdcddde);
  text::Attributes base;
  base.font = Font{"Whitney-Book", 15};
  base.foregroundColor = body;
  text::AttributedString s("Look at ", base);

  text::Attributes link = base;
  link.foregroundColor = Hex(0x00aff4);
  link.underline = text::Decoration{};
  auto highlight = std::make_shared<text::Highlight>();
  highlight->touchBackground = text::BackgroundBorder{Hex(0x00aff4, 0.3f), 3};
  highlight->tapAction = [](text::TextHost&, const text::AttributedString&, text::Range, Rect) {};
  link.highlight = highlight;
  s.append("the release notes", link);
  s.append(", ask ", base);

  text::Attributes mention = base;
  mention.foregroundColor = Hex(0xdee0fc);
  mention.backgroundBorder = text::BackgroundBorder{Hex(0x5865f2, 0.3f), 3};
  mention.font = Font{"Whitney-Medium", 15};
  s.append("@ada", mention);
  s.append(" ", base);

  text::Attributes attachment = base;
  text::Attachment a;
  a.setContent<ui::View>(emoji);
  a.size = {20, 20};
  a.contentMode = static_cast<int>(ui::ContentMode::kScaleAspectFit);
  a.centeredVertically = true;
  attachment.attachment = a;
  s.append("\xEF\xBF\xBC", attachment);  // U+FFFC

  text::Attributes struck = base;
  struck.strikethrough = text::Decoration{};
  s.append(" and ", base);
  s.append("ignore this", struck);
  s.append(".\n", base);

  text::Attributes code;
  code.font = Font{"Courier", 14};
  code.foregroundColor = Hex(0xb9bbbe);
  text::ParagraphStyle indent;
  indent.firstLineHeadIndent = 6;
  indent.headIndent = 6;
  code.paragraphStyle = indent;
  code.blockBorder = text::BlockBorder{{-4, 2, -4, 2}, 1, Hex(0x202225), Hex(0x2f3136), 4};
  s.append("corvane_render_demo out.png out.json", code);
  return s;
}

void AddCell(const std::shared_ptr<ui::View>& list, double y, double height, const std::string& name,
             unsigned color, std::shared_ptr<ui::View> content) {
  auto cell = Add(list, Rect(0, y, 390, height));
  // The list is flipped so the newest row sits at the bottom; each cell
  // flips back.
  cell->setTransform(graphics::AffineTransform::VerticalFlip());
  auto avatar = Add<ui::ImageView>(cell, Rect(12, 8, 40, 40));
  avatar->setImage(Avatar(color));
  avatar->layer().setCornerRadius(20);
  avatar->setClipsToBounds(true);
  AddLabel(cell, Rect(64, 8, 300, 20), name, Font{"Whitney-Semibold", 16}, Hex(color));
  content->setFrame(Rect(64, 30, 310, content->frame().height()));
  cell->addSubview(content);
}

size_t CountViews(const ui::View& view) {
  size_t n = 1;
  for (const auto& sub : view.subviews()) n += CountViews(*sub);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane_render_demo OUT.png OUT.json\n");
    return 2;
  }
  auto window = ui::Make<ui::Window>();
  window->setFrame(Rect(0, 0, 390, 844));
  window->setBackgroundColor(Hex(0x36393f));

  // Header: a gradient, a title, an unread dot and a call button.
  auto header = Add(window, Rect(0, 0, 390, 96));
  auto gradient = std::make_shared<ui::GradientLayer>();
  gradient->setFrame(Rect(0, 0, 390, 96));
  gradient->setColors({Hex(0x5865f2), Hex(0x2f3136)});
  header->layer().addSublayer(gradient);
  AddLabel(header, Rect(16, 56, 200, 24), "# general", Font{"Whitney-Bold", 20}, Color::White());
  auto dot = std::make_shared<ui::ShapeLayer>();
  dot->setFrame(Rect(140, 60, 16, 16));
  dot->setOvalPath(Rect(0, 0, 16, 16));
  dot->setFillColor(Hex(0xed4245));
  header->layer().addSublayer(dot);
  auto call = Add<ui::Button>(header, Rect(300, 52, 74, 32));
  call->setTitle("Call");
  call->setTitleFont(Font{"Whitney-Semibold", 15});
  call->setTitleColor(Color::White());
  call->setBackgroundColor(Hex(0x3ba55c));
  call->layer().setCornerRadius(16);
  auto phone = Add<ui::ImageView>(header, Rect(262, 56, 24, 24));
  image::IconSpec cross;
  cross.shape = image::IconShape::kCross;
  cross.isTemplate = true;
  phone->setImage(image::MakeIcon(cross));
  phone->setTintColor(Hex(0xfaa61a));

  // The message list, flipped, clipped to its frame.
  auto list = Add(window, Rect(0, 96, 390, 620));
  list->setTransform(graphics::AffineTransform::VerticalFlip());
  list->setClipsToBounds(true);
  auto emojiView = ui::Make<ui::ImageView>();
  emojiView->setFrame(Rect(0, 0, 20, 20));
  image::IconSpec smile;
  smile.color = Hex(0xfee75c);
  emojiView->setImage(image::MakeIcon(smile));
  auto message = ui::Make<ui::RichLabel>();
  message->setNumberOfLines(0);
  message->setAttributedText(Message(emojiView));
  message->setFrame(Rect(0, 0, 310, 110));
  message->addGestureRecognizer(ui::Make<ui::TapRecognizer>());
  AddCell(list, 0, 150, "Grace", 0xeb459e, message);

  auto plain = ui::Make<ui::Label>();
  plain->setNumberOfLines(2);
  plain->setFont(Font{"Whitney-Book", 15});
  plain->setTextColor(Hex(0xdcddde));
  plain->setText("A long plain label that wraps onto a second line and is then cut off with an "
                 "ellipsis because it has far too much to say.");
  plain->setFrame(Rect(0, 0, 310, 40));
  AddCell(list, 150, 80, "Ada", 0x57f287, plain);

  auto faded = ui::Make<ui::View>();
  faded->setFrame(Rect(0, 0, 200, 60));
  faded->setAlpha(0.5f);
  faded->setBackgroundColor(Hex(0x4f545c));
  faded->layer().setCornerRadius(8);
  AddLabel(faded, Rect(10, 20, 180, 20), "Half transparent group", Font{"Whitney-Book", 14},
           Color::White());
  auto overlap = Add(faded, Rect(150, 30, 40, 40));
  overlap->setBackgroundColor(Hex(0xed4245));
  AddCell(list, 230, 110, "Linus", 0xfaa61a, faded);

  auto hidden = Add(list, Rect(0, 340, 390, 40));
  hidden->setBackgroundColor(Hex(0xff00ff));
  hidden->setHidden(true);

  // Composer: a rounded, bordered box with a placeholder.
  auto composer = Add(window, Rect(12, 740, 366, 48));
  composer->setBackgroundColor(Hex(0x40444b));
  composer->layer().setCornerRadius(24);
  composer->layer().setBorderWidth(2);
  composer->layer().setBorderColor(Hex(0x202225));
  composer->setClipsToBounds(true);
  AddLabel(composer, Rect(20, 14, 300, 20), "Message #general", Font{"Whitney-Book", 16},
           Hex(0x72767d));

  std::string error;
  if (!ui::WriteViewPng(*window, 2, argv[1], &error)) {
    std::fprintf(stderr, "render_demo: %s\n", error.c_str());
    return 1;
  }
  if (!ui::WriteViewDump(*window, argv[2], &error)) {
    std::fprintf(stderr, "render_demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("render_demo: wrote %zu views\n", CountViews(*window));
  return 0;
}
