/*
 * Keeps one static table of named icon styles (shape, square side, colour, template flag) and
 * registers each name with the platform asset registry as an icon drawn on demand. ChatAssetNames
 * returns the names in table order; RegisterChatAssets walks the same table once per process
 * through call_once, so later calls from any thread register nothing more.
 */
#include "chat/images/chat_assets.h"

#include <mutex>
#include <string>

#include "app/theme/colors.h"
#include "platform/image/assets.h"

namespace cvn {
namespace {

struct ChatAsset {
  std::string_view name;
  image::IconStyle style;
};

// The side is used for width and height alike, so every chat icon is square; 24 gives a 24 by 24
// style.
image::IconStyle Icon(image::IconShape shape, double side, graphics::Color color, bool isTemplate = false) {
  image::IconStyle style;
  style.shape = shape;
  style.size = {side, side};
  style.color = color;
  style.isTemplate = isTemplate;
  return style;
}

const std::vector<ChatAsset>& Assets() {
  using S = image::IconShape;
  // Built on the first call, so the theme colours are read then and kept for the rest of the
  // process.
  static const std::vector<ChatAsset> assets = {
      {"default_avatar_0", Icon(S::kCircle, 40, brandColor())},
      {"icon-file", Icon(S::kRoundedRect, 24, primary300Color())},
      {"gif", Icon(S::kRoundedRect, 24, primary500Color())},
      {"placeholder", Icon(S::kRoundedRect, 40, primary200Color())},
      {"placeholder-dark", Icon(S::kRoundedRect, 40, primary600Color())},
      {"ic_group_join_18px", Icon(S::kCircle, 18, primary400Color(), true)},
      {"ic_group_leave_18px", Icon(S::kRoundedRect, 18, primary400Color(), true)},
      {"ic_group_call_missed_18px", Icon(S::kCircle, 18, statusRedColor(), true)},
      {"ic_group_call_started_18px", Icon(S::kCircle, 18, statusGreenColor(), true)},
      {"ic_group_edit_18px", Icon(S::kRoundedRect, 18, primary400Color(), true)},
      {"icon-pinned-message", Icon(S::kCircle, 18, statusRedColor())},
      {"ic_reactions_white_16px", Icon(S::kCircle, 16, graphics::Color::White())},
      {"ic_reactions_grey_16px", Icon(S::kCircle, 16, primary400Color())},
      {"ic_loading_emoji_dark", Icon(S::kRoundedRect, 18, primary630Color())},
      {"ic_loading_emoji_light", Icon(S::kRoundedRect, 18, primary100Color())},
      {"ic-videocam-24-px", Icon(S::kRoundedRect, 24, graphics::Color::White(), true)},
      {"ic-insert-photo-24-px", Icon(S::kRoundedRect, 24, graphics::Color::White(), true)},
      {"ic-file-upload-24-px", Icon(S::kRoundedRect, 24, graphics::Color::White(), true)},
      {"ic_close_24px", Icon(S::kCross, 24, graphics::Color::White(), true)},
  };
  return assets;
}

}  // namespace

const std::vector<std::string_view>& ChatAssetNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // The names view string literals, so they stay valid for the whole run.
    for (const ChatAsset& asset : Assets()) out.push_back(asset.name);
    return out;
  }();
  return names;
}

void RegisterChatAssets() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const ChatAsset& asset : Assets()) {
      image::IconStyle style = asset.style;
      // Each factory holds its own copy of the style; MakeIcon runs only when the asset is first
      // asked for.
      image::RegisterAsset(std::string(asset.name), [style] { return image::MakeIcon(style); });
    }
  });
}

}  // namespace cvn
