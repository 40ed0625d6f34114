// corvane_chat_render_demo OUT.png OUT.json: draws message-like rows built
// on the chat's base cell (avatars from URLs, circular and with a corner
// radius, an acronym avatar, the jump line, picture, gif, video and file
// attachments, a spoiler cover), then the message list's own rows for
// fixture messages (separators, message cells with header, BOT tag, edited
// suffix, mention and send-state looks, reactions, jump mode, a system
// message, blocked messages folded and revealed, a new server's welcome,
// an upload row with two files and the end-of-chat row), writes them as
// PNG at scale 2 and as a JSON dump, and prints "chat_render_demo: wrote N views". Remote pictures
// come from an in-process loader that answers with generated gradients.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/cells/blocked_message_cell.h"
#include "chat/cells/custom_message_cell.h"
#include "chat/cells/guild_welcome_cell.h"
#include "chat/cells/message_cell.h"
#include "chat/cells/separator_cell.h"
#include "chat/cells/system_message_cell.h"
#include "chat/cells/table_view_cell.h"
#include "chat/cells/upload_progress_cell.h"
#include "chat/content/content_renderer.h"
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
#include "platform/foundation/command_line.h"

namespace {

using foundation::Value;
using graphics::Color;

// Unparseable text yields a default (null) Value instead of stopping the program, so every fixture
// below must be well-formed JSON.
Value FromJson(const std::string& text) { return Value::ParseJson(text).value_or(Value()); }

// A message row as the list lays it out: 14 + avatar 40 + 10 on the left,
// 8 on the right, the content column beside the avatar.
class DemoMessageCell : public cvn::CVNTableViewCell {
 public:
  using Fill = std::function<void(ui::View& column)>;

  // The avatar is fixed at 40×40 with a 10-point gap. The column grows into the rest of the row:
  // at a width of 390 that is 390 - 14 - 40 - 10 - 8 = 318 points.
  void setUpRow(const std::shared_ptr<cvn::CVNAvatarView>& avatar, const std::string& author, const Fill& fill) {
    avatar->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(40);
      layout.setHeight(40);
      layout.setMargin(flex::Edge::kRight, 10);
    });
    // Added before the column so the row direction puts the avatar on the left.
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
    // Runs after the name label is added, so whatever the fill adds sits under the author's name.
    fill(*column);
    contentView().addSubview(column);
  }

 protected:
  // Aligning to flex-start keeps the avatar at the top when the column is taller than 40 points.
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

// Builds the attachment context by splicing strings; Context(3, true) gives
// {"id":"m3","type":"attachment","index":0,"dark":true,"constrainedWidth":390}. extra is inserted
// raw before the closing brace, so it must begin with a comma.
Value Context(int index, bool dark, const char* extra = "") {
  return FromJson(std::string(R"({"id":"m)") + std::to_string(index) + R"(","type":"attachment","index":0,"dark":)" +
              (dark ? "true" : "false") + R"(,"constrainedWidth":390)" + extra + "}");
}

// A gradient image of the given pixel size at scale 1, running diagonally from the top-left corner
// to the bottom-right.
graphics::ImagePtr Gradient(int width, int height, Color from, Color to) {
  return std::make_shared<graphics::Image>(image::LinearGradientImage(
      width, height, 1, {0, 0}, {static_cast<double>(width), static_cast<double>(height)},
      image::MakeStops({from, to}, {})));
}

// A message as the list hands it over: "content" already rendered.
Value RenderedMessage(const std::string& json) {
  // The "content" is rendered with dark always on and "mentioned" taken from the message, then
  // stored back under the same key. This mirrors what the list does before handing a row to a
  // cell.
  Value message = FromJson(json);
  cvn::ContentOptions options;
  options.dark = true;
  options.mentioned = message["mentioned"].toBool();
  message.dictionary()->set("content", Value(std::make_shared<text::AttributedString>(
                                           cvn::content::attributedStringWithContent(message["content"], options))));
  return message;
}

// The list's own rows for fixture messages.
std::vector<std::shared_ptr<cvn::CVNTableViewCell>> ListRows() {
  using cvn::CVNTableViewCell;
  std::vector<std::shared_ptr<CVNTableViewCell>> rows;
  const std::optional<Color> grey = Color{0.45f, 0.46f, 0.49f, 1};

  auto separator = CVNTableViewCell::init<cvn::CVNSeparatorTableViewCell>();
  // A plain date separator: a null action Value and the grey text colour.
  separator->setText("December 14, 2026", Value(), grey);
  rows.push_back(separator);

  // Each call parses the cell context, fills a fresh message cell with the rendered message and
  // appends it to rows in order.
  auto message = [&](const std::string& json, const std::string& context) {
    auto cell = CVNTableViewCell::init<cvn::CVNMessageTableViewCell>();
    cell->setMessage(RenderedMessage(json), FromJson(context));
    rows.push_back(cell);
  };
  // Full header row: avatar, timestamp, edited suffix, bold span and one "me" reaction; its
  // context asks for a separator before it and the add pill.
  message(R"({"id":"r1","channelId":"c1","username":"Grace","avatarURL":"https://cdn.example/avatars/grace.png",
      "colorString":4294278911,"timestamp":"Today at 09:41","timestampColor":4285691517,"dark":true,
      "edited":"edited","editedColor":4285691517,
      "content":[{"type":"text","content":"Shipping the "},{"type":"strong","content":[{"type":"text",
      "content":"message cells"}]},{"type":"text","content":" today."}],
      "reactions":[{"emoji":{"name":"+1"},"count":3,"me":true}]})",
          R"({"separatorBefore":true,"canAddNewReactions":true})");
  // No author fields, and "mentioned" is true, which RenderedMessage passes to the content
  // renderer.
  message(R"({"id":"r2","channelId":"c1","dark":true,"mentioned":true,
      "content":[{"type":"text","content":"Ada, can you check the layout table?"}]})",
          "{}");
  // A message still being sent, shown through its "state".
  message(R"({"id":"r3","channelId":"c1","dark":true,"state":"SENDING",
      "content":[{"type":"text","content":"Sending..."}]})",
          "{}");
  // A bot author whose message failed to send.
  message(R"({"id":"r4","channelId":"c1","username":"Corvane Bot","avatarURL":"https://cdn.example/avatars/bot.png",
      "colorString":4287137023,"bot":true,"timestamp":"Today at 09:42","timestampColor":4285691517,"dark":true,
      "state":"SEND_FAILED","content":[{"type":"text","content":"This one failed to send."}]})",
          "{}");

  // A separator with a jump action and a border colour, drawn in the red text colour.
  auto button = CVNTableViewCell::init<cvn::CVNSeparatorTableViewCell>();
  button->setText("New messages", FromJson(R"({"action":{"jump":"r5"},"borderColor":4293870661})"),
                  Color{0.94f, 0.28f, 0.28f, 1});
  rows.push_back(button);

  // A system message whose action names a channel by id.
  auto system = CVNTableViewCell::init<cvn::CVNSystemMessageTableViewCell>();
  system->setMessage(RenderedMessage(R"({"type":1,"content":[{"type":"text","content":"Linus joined the call in"}],
      "action":{"content":"#voice","color":4278235380,"channelId":"c2"},
      "timestamp":"Today at 09:43","timestampColor":4285691517})"));
  rows.push_back(system);

  // The context sets canJump with a channel and server name, giving jump mode.
  message(R"({"id":"r5","channelId":"c3","username":"Ada","avatarURL":"https://cdn.example/avatars/ada.png",
      "colorString":4294967295,"timestamp":"Yesterday","timestampColor":4285691517,"dark":true,
      "content":[{"type":"text","content":"A search result: tap anywhere to jump."}]})",
          R"({"canJump":true,"channelName":"general","guildName":"Corvane HQ"})");

  // Blocked messages, folded and revealed.
  const char* blocked = R"({"text":"2 blocked messages","color":4292730333,"borderColor":4282664004,
      "backgroundColor":4281283121,"button":{"action":{"reveal":"g1"}}})";
  // The folded model has no "revealed" key.
  auto folded = CVNTableViewCell::init<cvn::CVNBlockedMessageTableViewCell>();
  folded->setModel(FromJson(blocked));
  rows.push_back(folded);
  // Parsed again rather than shared, so setting "revealed" and "content" leaves the folded cell's
  // model untouched.
  Value revealed = FromJson(blocked);
  revealed.dictionary()->set("revealed", true);
  auto content = std::make_shared<foundation::Array>();
  // Each blocked message is wrapped as {"message": rendered message} and appended to the content
  // array.
  auto element = [&](const std::string& json) {
    auto entry = std::make_shared<foundation::Dictionary>();
    entry->set("message", RenderedMessage(json));
    content->push_back(Value(entry));
  };
  element(R"({"type":0,"id":"b1","channelId":"c1","username":"Mallory","avatarURL":"https://cdn.example/avatars/m.png",
      "colorString":4294967295,"timestamp":"Today at 09:44","timestampColor":4285691517,"dark":true,
      "content":[{"type":"text","content":"Shown only on request, "},{"type":"link","target":"https://a.example",
      "content":[{"type":"text","content":"with a link"}]}]})");
  element(R"({"type":0,"id":"b2","channelId":"c1","dark":true,
      "content":[{"type":"text","content":"A second folded message."}]})");
  revealed.dictionary()->set("content", Value(content));
  auto open = CVNTableViewCell::init<cvn::CVNBlockedMessageTableViewCell>();
  open->setModel(revealed);
  rows.push_back(open);

  // A new server's welcome with both rows.
  auto welcome = CVNTableViewCell::init<cvn::CVNGuildWelcomeCell>();
  // Both welcome rows are enabled through canUploadIcon and canCreateInstantInvite.
  welcome->setModel(FromJson(R"({"titleText":"Welcome to Corvane HQ","titleColor":4294967295,
      "subtitleText":"This is the beginning of your server.","canUploadIcon":true,"canCreateInstantInvite":true,
      "rowBackgroundColor":4281019179,"rowTitleColor":4294967295,"rowSubtitleColor":4290690750,
      "iconBackgroundColor":4283788079,"avatarTitle":"Add a server icon",
      "avatarSubtitle":"Give your server a face.","avatarIcon":"https://cdn.example/icons/upload.png",
      "inviteTitle":"Invite your friends","inviteSubtitle":"Servers are best with friends.",
      "inviteIcon":"https://cdn.example/icons/invite.png"})"));
  rows.push_back(welcome);

  // Two files uploading, one bar with a gradient.
  Value upload = RenderedMessage(R"({"id":"u1","username":"Grace","avatarURL":"https://cdn.example/avatars/grace.png",
      "colorString":4294278911,"timestamp":"Uploading","timestampColor":4285691517,"dark":true,
      "content":[{"type":"text","content":"Two files for the release"}],
      "progress":[{"fileId":"f1","fileType":"image","headerText":"screenshot.png","headerColor":4294967295,
                   "subHeaderText":"1.2 MB of 3 MB","subHeaderColor":4290690750,"backgroundColor":4281217842,
                   "progress":0.4,"progressTrackColor":4282006074,"iconTintColor":4290690750,
                   "closeTintColor":4290690750},
                  null,
                  {"fileId":"f2","fileType":"video","headerText":"clip.mp4","headerColor":4294967295,
                   "subHeaderText":"8 MB of 10 MB","subHeaderColor":4290690750,"borderColor":4284243036,
                   "progress":0.8,"progressTrackColor":4282006074,"progressStartColor":4283788079,
                   "progressEndColor":4294290982,"iconTintColor":4290690750,"closeTintColor":4290690750}]})");
  auto uploading = CVNTableViewCell::init<cvn::CVNUploadProgressTableViewCell>();
  uploading->setMessage(upload, FromJson("{}"));
  rows.push_back(uploading);

  auto edge = CVNTableViewCell::init<cvn::CVNCustomMessageTableViewCell>();
  // The end-of-chat row takes its text, an image given by uri and size, and white.
  edge->setEndChatText("You are all caught up", FromJson(R"({"uri":"https://cdn.example/edge.png","width":120,"height":60})"),
                       Color::White());
  rows.push_back(edge);
  return rows;
}

// Counts the view and every descendant; a window holding one cell with two subviews gives 4.
size_t CountViews(const ui::View& view) {
  size_t n = 1;
  for (const auto& subview : view.subviews()) n += CountViews(*subview);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Yields an exit status when the arguments are not the two output paths; otherwise the demo
  // continues.
  if (auto status = foundation::CheckPathArguments(
          argc, argv, "corvane_chat_render_demo", {2},
          "usage: corvane_chat_render_demo OUT.png OUT.json\n"))
    return *status;
  cvn::RegisterChatAssets();
  // Installed as the shared loader, so every remote URL request queues here instead of going out;
  // it is removed again before exit.
  auto loader = std::make_shared<image::FakeImageLoader>();
  image::SetSharedImageLoader(loader);

  // The window is 390×844 points; its height is widened later to fit every row.
  auto window = ui::Make<ui::Window>();
  window->setFrame({0, 0, 390, 844});
  window->setBackgroundColor(cvn::argbColor(0xFF36393F));

  // Rows are drawn in this order: the demo rows first, then the list's rows.
  std::vector<std::shared_ptr<cvn::CVNTableViewCell>> cells;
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
    // The jump line shows the channel and server names; the last argument is passed as true.
    auto jump = cvn::CVNMessageJumpInfoView::initWithChannelName("general", "Corvane HQ", true);
    jump->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 4); });
    column.addSubview(jump);
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/sunset.png","filename":"sunset.png","width":1000,"height":500})"),
        Context(1, true)));
  });
  // An acronym avatar and a file row.
  auto acronym = cvn::CVNAvatarView::initWithSize({40, 40});
  // An acronym avatar needs no URL, so it starts no load.
  acronym->setWithAcronym("CVN");
  add(acronym, "Corvane Bot", [](ui::View& column) {
    // A file attachment with a size string and no dimensions.
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/notes.pdf","filename":"release-notes-2026.pdf","size":"1.2 MB"})"),
        Context(2, true)));
  });
  // A rounded-corner avatar, a spoiler and a gif still loading.
  auto square = cvn::CVNAvatarView::initWithSize({40, 40});
  // The second argument, 10, is the corner radius, giving the rounded-corner avatar.
  square->setURLString("https://cdn.example/avatars/ada.png", 10);
  add(square, "Ada", [](ui::View& column) {
    // A spoiler picture, followed by a 6-point gap before the gif thumbnail.
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/plot.png","filename":"plot.png","width":640,"height":240,)"
             R"("spoiler":"SPOILER"})"),
        Context(3, true)));
    auto gap = ui::Make<ui::View>();
    gap->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(6); });
    column.addSubview(gap);
    // The thumbnail is fitted within 300×422.
    column.addSubview(cvn::CVNThumbnailView::initWithThumbnail(
        FromJson(R"({"url":"https://media.example/never.gif","width":200,"height":120})"), {300, 422},
        Context(4, true), true));
  });
  // A looping video over its picture (no decoder here: the picture shows).
  auto video = cvn::CVNAvatarView::initWithSize({40, 40});
  video->setURLString("https://cdn.example/avatars/linus.png");
  add(video, "Linus", [](ui::View& column) {
    // The attachment has both a picture URL and a videoUrl.
    column.addSubview(cvn::CVNAttachmentView::initWithAttachment(
        FromJson(R"({"url":"https://media.example/clip.png","videoUrl":"https://media.example/clip.mp4",)"
             R"("filename":"clip.gifv","width":480,"height":270})"),
        Context(5, true)));
  });

  // Building the list rows here also queues their avatar and icon requests before the loader is
  // answered below.
  for (auto& row : ListRows()) cells.push_back(row);

  // Leave the gif's load pending: its placeholder shows.
  std::string pendingGif = "https://media.example/never.gif";
  // Runs only after every cell exists, so all requests are pending. Each URL except the gif gets a
  // gradient: 120×120 when the URL contains "avatar", otherwise 1000×500.
  for (const auto& request : loader->pending()) {
    if (request.url != pendingGif) {
      loader->complete(request.id, Gradient(request.url.find("avatar") != std::string::npos ? 120 : 1000,
                                            request.url.find("avatar") != std::string::npos ? 120 : 500,
                                            cvn::brandColor(), Color{0.95f, 0.55f, 0.2f, 1}));
    }
  }
  // Runs the main loop for 300 ms so the completed loads reach their views before layout.
  foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(300));

  // Rows stack from y = 40; each one is sized for the 390-point width and placed directly under
  // the previous row.
  double y = 40;
  for (const auto& cell : cells) {
    const graphics::Size size = cell->sizeThatFits({390, 0});
    cell->setFrame({0, y, size.width, size.height});
    window->addSubview(cell);
    y += size.height;
  }
  // The window grows to 20 points past the last row, but never below 844; rows ending at 1500 give
  // 1520.
  window->setFrame({0, 0, 390, std::max(844.0, y + 20)});
  // Lays out every subview so the PNG and the dump see final frames.
  window->layoutIfNeeded();

  std::string error;
  // Scale 2 gives a PNG 780 pixels wide. The dump is written only when the PNG succeeded, and
  // either failure prints the error and returns 1.
  if (!ui::WriteViewPng(*window, 2, argv[1], &error) || !ui::WriteViewDump(*window, argv[2], &error)) {
    std::fprintf(stderr, "chat_render_demo: %s\n", error.c_str());
    return 1;
  }
  // The count includes the window itself.
  std::printf("chat_render_demo: wrote %zu views\n", CountViews(*window));
  // Removes the fake loader from the shared slot before returning.
  image::SetSharedImageLoader(nullptr);
  return 0;
}
