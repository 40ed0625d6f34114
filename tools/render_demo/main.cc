// corvane_render_demo OUT.png OUT.json [LISTS.png LISTS.json]: draws a
// sample chat-like screen with every kind of drawing the renderer knows
// (backgrounds, borders, rounded clipping, alpha groups, a flipped list with
// counter-flipped cells, gradient and shape layers, images by content mode,
// a template image, rich text with decorations, borders, a highlight and an
// inline attachment), writes it as PNG at scale 2 and as a JSON dump, and
// prints "render_demo: wrote N views". With the second pair it also draws a
// screen of scrolling views: an inverted table with an upload progress
// row, an emoji-like grid with pinned headers, a blur and a focused text
// view.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/assets.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/progress_view.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/text_view.h"
#include "platform/ui/visual_effect_view.h"
#include "platform/ui/window.h"
#include "platform/foundation/command_line.h"

namespace {

using graphics::Color;
using graphics::Font;
using graphics::Rect;

// Splits a 24-bit value into its three bytes (bits 16-23 red, 8-15 green, 0-7 blue) and divides
// each by 255, so every component lands in 0..1; for 0x8000ff that gives red 128/255 ≈ 0.502,
// green 0 and blue 1. Alpha is passed through unchanged.
Color Hex(unsigned rgb, float alpha = 1) {
  return {((rgb >> 16) & 0xff) / 255.f, ((rgb >> 8) & 0xff) / 255.f, (rgb & 0xff) / 255.f, alpha};
}

// Makes a view of type T (a plain view by default), sets its frame in the parent's coordinates and
// attaches it, so it draws as part of the parent. The typed pointer is returned so the caller can
// go on configuring it.
template <class T = ui::View>
std::shared_ptr<T> Add(const std::shared_ptr<ui::View>& parent, Rect frame) {
  auto view = ui::Make<T>();
  view->setFrame(frame);
  parent->addSubview(view);
  return view;
}

// Adds a one-line label with its text, font and color set. The font is taken by value and moved
// into the label.
std::shared_ptr<ui::Label> AddLabel(const std::shared_ptr<ui::View>& parent, Rect frame,
                                    const std::string& text, Font font, Color color) {
  auto label = Add<ui::Label>(parent, frame);
  label->setText(text);
  label->setFont(std::move(font));
  label->setTextColor(color);
  return label;
}

// A 40x40 rounded-rect icon at scale 2 filled with the given color. AddCell then gives the image
// view a corner radius of 20, half the side, and clips it, so the square shows as a circle.
graphics::ImagePtr Avatar(unsigned rgb) {
  image::IconStyle style;
  style.shape = image::IconShape::kRoundedRect;
  style.size = {40, 40};
  style.scale = 2;
  style.cornerRadius = 6;
  style.color = Hex(rgb);
  return image::MakeIcon(style);
}

// Builds the message run by run. Each style starts as a copy of base and changes only what
// differs, so changing one run's attributes leaves the others alone. The returned string covers
// links, mentions, an attachment, a strikethrough and a code block.
text::AttributedString Message(const std::shared_ptr<ui::View>& emoji) {
  const Color body = Hex(0xdcddde);
  text::Attributes base;
  base.font = Font{"Whitney-Book", 15};
  base.foregroundColor = body;
  text::AttributedString s("Look at ", base);

  text::Attributes link = base;
  link.foregroundColor = Hex(0x00aff4);
  link.underline = text::Decoration{};
  // The highlight draws its touch background only while the link run is touched.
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
  // The attachment carries the emoji view itself. Its 20x20 size matches that view's frame, so
  // aspect-fit scaling leaves the view unscaled, and centeredVertically aligns it with the line's
  // text.
  a.setContent<ui::View>(emoji);
  a.size = {20, 20};
  a.contentMode = static_cast<int>(ui::ContentMode::kScaleAspectFit);
  a.centeredVertically = true;
  attachment.attachment = a;
  s.append("\xEF\xBF\xBC", attachment);  // U+FFFC

  text::Attributes struck = base;
  struck.strikethrough = text::Decoration{};
  // Only "ignore this" gets the struck style. The spaces around it stay in base, so the line is
  // not drawn through them.
  s.append(" and ", base);
  s.append("ignore this", struck);
  s.append(".\n", base);

  // The code style does not start from base: it sets its own font and color. Equal first-line and
  // head indents of 6 keep wrapped lines aligned with the first line inside the block border.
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

// Adds one full-width row at height y in the list. The content is moved to x 64, y 30 and given
// width 310, but keeps the height the caller gave it. For example, the 110-high message in a
// 150-high cell ends at 30 + 110 = 140, inside the cell.
void AddCell(const std::shared_ptr<ui::View>& list, double y, double height, const std::string& name,
             unsigned color, std::shared_ptr<ui::View> content) {
  auto cell = Add(list, Rect(0, y, 390, height));
  // The list is flipped so the newest row sits at the bottom; each cell
  // flips back.
  cell->setTransform(graphics::AffineTransform::VerticalFlip());
  // A 40x40 frame with corner radius 20 and clipping makes the avatar round.
  auto avatar = Add<ui::ImageView>(cell, Rect(12, 8, 40, 40));
  avatar->setImage(Avatar(color));
  avatar->layer().setCornerRadius(20);
  avatar->setClipsToBounds(true);
  AddLabel(cell, Rect(64, 8, 300, 20), name, Font{"Whitney-Semibold", 16}, Hex(color));
  content->setFrame(Rect(64, 30, 310, content->frame().height()));
  cell->addSubview(content);
}

// Counts the view and, recursively, every subview, so the root counts as one. Hidden views are
// still subviews and are counted too.
size_t CountViews(const ui::View& view) {
  size_t n = 1;
  for (const auto& sub : view.subviews()) n += CountViews(*sub);
  return n;
}

// A table row: a name and a line of text, or an upload with its bar.
class RowCell : public ui::TableViewCell {
 public:
  // The three subviews are attached once, here. configure only changes their contents, and
  // layoutSubviews places them at fixed frames.
  RowCell() {
    name_->setFont(Font{"Whitney-Semibold", 15});
    body_->setFont(Font{"Whitney-Book", 15});
    body_->setTextColor(Hex(0xdcddde));
    contentView().addSubview(name_);
    contentView().addSubview(body_);
    contentView().addSubview(bar_);
  }
  // A negative progress hides the bar. That also changes the height sizeThatFits reports, so an
  // upload row is taller than a text row.
  void configure(const std::string& name, unsigned color, const std::string& body, float progress) {
    name_->setText(name);
    name_->setTextColor(Hex(color));
    body_->setText(body);
    bar_->setHidden(progress < 0);
    bar_->setProgress(progress);
    bar_->setTrackTintColor(Hex(0x4f545c));
    bar_->setProgressTintColor(Hex(0x5865f2));
  }
  // 56 points for a text row and 64 with the bar: the bar is placed at y 54 and is 4 high, so it
  // ends at 58, inside the taller row.
  graphics::Size sizeThatFits(graphics::Size size) const override {
    return {size.width, bar_->isHidden() ? 56.0 : 64.0};
  }
  // Calls the base layout first, then puts each subview at its fixed place inside the cell.
  void layoutSubviews() override {
    ui::TableViewCell::layoutSubviews();
    name_->setFrame(Rect(16, 8, 300, 20));
    body_->setFrame(Rect(16, 30, 350, 20));
    bar_->setFrame(Rect(16, 54, 300, 4));
  }

 private:
  std::shared_ptr<ui::Label> name_ = ui::Make<ui::Label>();
  std::shared_ptr<ui::Label> body_ = ui::Make<ui::Label>();
  std::shared_ptr<ui::ProgressView> bar_ = ui::Make<ui::ProgressView>();
};

// Newest first, as the inverted list keeps them.
class Rows : public ui::TableViewDataSource {
 public:
  // One table row. Rows are indexed directly by row number, so index 0 is the newest.
  struct Row {
    std::string name;
    unsigned color;
    std::string body;
    float progress;  // negative: not an upload
  };
  // Returns the same count whatever section is asked for.
  int64_t numberOfRows(ui::TableView&, int64_t) override { return static_cast<int64_t>(rows.size()); }
  // The "RowCell" identifier is registered with RowCell in ListsScreen, which is what makes the
  // static cast hold. Copying the table's transform onto each cell flips it back inside the
  // flipped table, since two vertical flips cancel.
  std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath p) override {
    auto cell = std::static_pointer_cast<RowCell>(table.dequeue("RowCell", p));
    const Row& row = rows[static_cast<size_t>(p.row)];
    cell->configure(row.name, row.color, row.body, row.progress);
    cell->setTransform(table.transform());
    return cell;
  }
  std::vector<Row> rows;
};

// The cell shows one 28x28 icon at (2, 2), which centers it in the 32x32 item size ListsScreen
// sets on the flow layout. show builds a new icon on every call.
class EmojiCell : public ui::CollectionViewCell {
 public:
  EmojiCell() { contentView().addSubview(image_); }
  void show(unsigned color) {
    image::IconStyle style;
    style.color = Hex(color);
    style.size = {28, 28};
    image_->setImage(image::MakeIcon(style));
  }
  void layoutSubviews() override {
    ui::CollectionViewCell::layoutSubviews();
    image_->setFrame(Rect(2, 2, 28, 28));
  }

 private:
  std::shared_ptr<ui::ImageView> image_ = ui::Make<ui::ImageView>();
};

// The title is attached on the first setTitle only. The superview check keeps a reused header from
// adding it a second time, and later calls only change its text.
class SectionHeader : public ui::CollectionReusableView {
 public:
  SectionHeader() {
    setBackgroundColor(Hex(0x2f3136));
    title_->setFont(Font{"Whitney-Semibold", 12});
    title_->setTextColor(Hex(0xb9bbbe));
  }
  void setTitle(const std::string& title) {
    if (!title_->superview()) addSubview(title_);
    title_->setText(title);
  }
  void layoutSubviews() override { title_->setFrame(Rect(10, 6, 300, 16)); }

 private:
  std::shared_ptr<ui::Label> title_ = ui::Make<ui::Label>();
};

class Emoji : public ui::CollectionViewDataSource {
 public:
  // Three sections of 30 items each. The item count is the same whatever the section.
  int64_t numberOfSections(ui::CollectionView&) override { return 3; }
  int64_t numberOfItems(ui::CollectionView&, int64_t) override { return 30; }
  std::shared_ptr<ui::CollectionViewCell> cellForItem(ui::CollectionView& grid, ui::IndexPath p) override {
    // The color index is (section × 7 + row) mod 5. For section 1, row 3 that is 10 mod 5 = 0, the
    // first color, so neighbouring sections start on different colors.
    static const unsigned colors[] = {0xfee75c, 0xeb459e, 0x57f287, 0x5865f2, 0xed4245};
    auto cell = std::static_pointer_cast<EmojiCell>(grid.dequeueCell("EmojiCell", p));
    cell->show(colors[(p.section * 7 + p.row) % 5]);
    return cell;
  }
  std::shared_ptr<ui::CollectionReusableView> headerForSection(ui::CollectionView& grid,
                                                               ui::IndexPath p) override {
    static const char* titles[] = {"FREQUENTLY USED", "PEOPLE", "NATURE"};
    auto header = std::static_pointer_cast<SectionHeader>(grid.dequeueHeader("SectionHeader", p));
    header->setTitle(titles[p.section % 3]);
    return header;
  }
};

// The second screen: the scrolling views.
std::shared_ptr<ui::Window> ListsScreen(std::shared_ptr<Rows>& rows, std::shared_ptr<Emoji>& emoji) {
  auto window = ui::Make<ui::Window>();
  window->setFrame(Rect(0, 0, 390, 844));
  window->setBackgroundColor(Hex(0x36393f));
  window->makeKeyAndVisible();

  // Both data sources are returned through the reference parameters, so main keeps them alive
  // until this screen has been written.
  rows = std::make_shared<Rows>();
  // Row 0 is the upload with progress 0.6, so it is the one 64-point row. Every other row has -1,
  // so it hides its bar and is 56 points high.
  rows->rows = {{"You", 0x5865f2, "Uploading holiday.jpg", 0.6f},
                {"Grace", 0xeb459e, "The table is flipped: newest at the bottom.", -1},
                {"Ada", 0x57f287, "Rows size themselves and are reused.", -1},
                {"Linus", 0xfaa61a, "Older messages sit above.", -1},
                {"Grace", 0xeb459e, "Scrolled to its start, inset 28.", -1},
                {"Ada", 0x57f287, "This row is off screen.", -1}};
  auto table = Add<ui::TableView>(window, Rect(0, 0, 390, 300));
  table->setBackgroundColor(Hex(0x36393f));
  table->registerCell<RowCell>("RowCell");
  table->setDataSource(rows);
  // Flipped like the message list on the first screen, so row 0 is drawn at the bottom edge. Each
  // cell copies this transform in cellForRow.
  table->setTransform(graphics::AffineTransform::VerticalFlip());
  table->setContentInset({28, 0, 0, 0});
  table->setClipsToBounds(true);
  // Scrolls to row 0 without animation before the screen is drawn, so the picture shows that
  // scroll position.
  table->scrollToRow({0, 0}, ui::ScrollPosition::kTop, false);

  emoji = std::make_shared<Emoji>();
  auto grid = Add<ui::CollectionView>(window, Rect(0, 310, 390, 300));
  grid->setBackgroundColor(Hex(0x2f3136));
  grid->setClipsToBounds(true);
  // 32-point items 4 points apart line to line, with a 26-point header for each section. Pinning
  // keeps the current section's header at the top while its items scroll under it.
  ui::FlowLayout& layout = grid->layout();
  layout.itemSize = {32, 32};
  layout.minimumLineSpacing = 4;
  layout.sectionInset = {0, 10, 10, 10};
  layout.headerReferenceSize = {0, 26};
  layout.sectionHeadersPinToVisibleBounds = true;
  grid->registerCell<EmojiCell>("EmojiCell");
  grid->registerHeader<SectionHeader>("SectionHeader");
  grid->setDataSource(emoji);
  // Part way into the first section: its header stays pinned on top.
  grid->setContentOffset({0, 60});

  // The blur fills the bottom 224 points, from 620 down to the window's 844-point height.
  auto blur = ui::Make<ui::VisualEffectView>(ui::VisualEffect::Blur(ui::BlurStyle::kLight));
  blur->setFrame(Rect(0, 620, 390, 224));
  window->addSubview(blur);
  // The text view goes into the blur's content view rather than onto the blur itself.
  auto text = Add<ui::TextView>(blur->contentView().shared(), Rect(12, 20, 366, 120));
  text->setFont(Font{"Whitney-Book", 16});
  text->setTextColor(Hex(0x2f3136));
  text->setBackgroundColor(Color::White());
  text->layer().setCornerRadius(12);
  text->setText("A text view: its text wraps inside the container insets and the caret "
                "follows the selection. \xF0\x9F\x98\x80 counts as two units.");
  // The view takes focus first. The empty selection at offset 22 then places the caret there.
  text->becomeFirstResponder();
  text->setSelectedRange({22, 0});
  return window;
}

// Writes the PNG at scale 2, then the JSON dump. Because of the ||, a failed PNG skips the dump,
// and the single error string from whichever call failed is printed.
bool Write(ui::View& root, const char* png, const char* json) {
  std::string error;
  if (!ui::WriteViewPng(root, 2, png, &error) || !ui::WriteViewDump(root, json, &error)) {
    std::fprintf(stderr, "render_demo: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Accepts two or four path arguments. A returned status means the program should exit with it at
  // once.
  if (auto status = foundation::CheckPathArguments(
          argc, argv, "corvane_render_demo", {2, 4},
          "usage: corvane_render_demo OUT.png OUT.json [LISTS.png LISTS.json]\n"))
    return *status;
  auto window = ui::Make<ui::Window>();
  window->setFrame(Rect(0, 0, 390, 844));
  window->setBackgroundColor(Hex(0x36393f));

  // Header: a gradient, a title, an unread dot and a call button.
  auto header = Add(window, Rect(0, 0, 390, 96));
  // The gradient is a sublayer covering the whole 390x96 header.
  auto gradient = std::make_shared<ui::GradientLayer>();
  gradient->setFrame(Rect(0, 0, 390, 96));
  gradient->setColors({Hex(0x5865f2), Hex(0x2f3136)});
  header->layer().addSublayer(gradient);
  AddLabel(header, Rect(16, 56, 200, 24), "# general", Font{"Whitney-Bold", 20}, Color::White());
  // An oval layer 16 points across, placed at x 140, inside the title label's 200-point-wide
  // frame.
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
  // The cross icon is a template, so it is drawn in the view's tint color rather than a color of
  // its own.
  auto phone = Add<ui::ImageView>(header, Rect(262, 56, 24, 24));
  image::IconStyle cross;
  cross.shape = image::IconShape::kCross;
  cross.isTemplate = true;
  phone->setImage(image::MakeIcon(cross));
  phone->setTintColor(Hex(0xfaa61a));

  // The message list, flipped, clipped to its frame.
  auto list = Add(window, Rect(0, 96, 390, 620));
  // Flipping the list puts the cell at y 0 at the bottom of the screen. AddCell flips every cell
  // back so its contents read upright.
  list->setTransform(graphics::AffineTransform::VerticalFlip());
  list->setClipsToBounds(true);
  // The emoji view is never added to a view tree here: it reaches the screen only through the text
  // attachment.
  auto emojiView = ui::Make<ui::ImageView>();
  emojiView->setFrame(Rect(0, 0, 20, 20));
  image::IconStyle smile;
  smile.color = Hex(0xfee75c);
  emojiView->setImage(image::MakeIcon(smile));
  auto message = ui::Make<ui::RichLabel>();
  // Zero lines means no line limit. The fixed 110-point frame still bounds what is drawn.
  message->setNumberOfLines(0);
  message->setAttributedText(Message(emojiView));
  message->setFrame(Rect(0, 0, 310, 110));
  message->addGestureRecognizer(ui::Make<ui::TapRecognizer>());
  AddCell(list, 0, 150, "Grace", 0xeb459e, message);

  auto plain = ui::Make<ui::Label>();
  // Limited to two lines in a 40-point frame, so the long text is cut short.
  plain->setNumberOfLines(2);
  plain->setFont(Font{"Whitney-Book", 15});
  plain->setTextColor(Hex(0xdcddde));
  plain->setText("A long plain label that wraps onto a second line and is then cut off with an "
                 "ellipsis because it has far too much to say.");
  plain->setFrame(Rect(0, 0, 310, 40));
  AddCell(list, 150, 80, "Ada", 0x57f287, plain);

  // The alpha of 0.5 applies to the whole group, its label and the overlapping square included.
  // The square (150 + 40 wide, 30 + 40 high) reaches 10 points below the group's 60-point height.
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

  // Hidden, so it is not drawn, but CountViews still counts it.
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

  // The first screen is written before the second is built. If writing it fails, the program exits
  // with 1 and never builds the second.
  if (!Write(*window, argv[1], argv[2])) return 1;
  size_t views = CountViews(*window);
  // argc is 5 only when both the LISTS.png and LISTS.json paths were given.
  if (argc == 5) {
    std::shared_ptr<Rows> rows;
    std::shared_ptr<Emoji> emoji;
    std::shared_ptr<ui::Window> lists = ListsScreen(rows, emoji);
    if (!Write(*lists, argv[3], argv[4])) return 1;
    views += CountViews(*lists);
  }
  // The count printed is the sum over both view trees when two screens were written.
  std::printf("render_demo: wrote %zu views\n", views);
  return 0;
}
