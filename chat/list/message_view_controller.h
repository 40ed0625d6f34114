#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/content/content_options.h"
#include "chat/list/message_list_host.h"
#include "platform/bridge/bridge.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

namespace cvn {

class CVNVideo;

// Row "type" values.
enum CVNRowType : uint64_t {
  CVNRowTypeSeparator = 0,
  CVNRowTypeMessage = 1,
  CVNRowTypeBlockedMessages = 2,
  CVNRowTypeEndOfChat = 3,
  CVNRowTypeBeginningOfChat = 4,
  CVNRowTypeGuildWelcome = 5,
  CVNRowTypeUploadProgress = 6,
};

// Change record "changeType" values.
enum CVNRowChangeType : uint64_t {
  CVNRowChangeTypeInsert = 1,
  CVNRowChangeTypeReplace = 2,
  CVNRowChangeTypeRemove = 3,
};

// Renders a message's "content" (the chat's renderer unless a test sets
// another).
using CVNContentRenderer =
    std::function<text::AttributedString(const foundation::Value& content, const ContentOptions& options)>;

// The chat's message list: a one-section table over the script's row
// dictionaries. The script sends the whole list once (the first load), then
// batches of change records; the list keeps the very dictionaries it is
// given (a stored row is the record, "changeType" and "index" included),
// renders each message's content once into its dictionary, applies batches
// to the table with its animation rules, and updates a visible cell in place
// when a message being sent is confirmed or an upload progresses.
//
// Display: row 0 is the newest; `setInverted(true)` flips the table so it
// sits at the visual bottom. Taps that views inside the cells post as
// notifications go to the script as direct events of the host view while
// the list is on screen; the scroll position goes out when one of its two
// flags changes.
//
// Records are checked against the row count at the moment each applies: a
// bad index is skipped and logged (never the content), and the table is
// then reloaded so it agrees with the rows. Main thread only.
class CVNMessageViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate,
                                 public ui::GestureRecognizerDelegate {
 public:
  static constexpr double kFadeDuration = 0.1;
  static constexpr double kInvertedInset = 28;
  static constexpr char kPlaceholderIdentifier[] = "CVNTODO";

  static std::shared_ptr<CVNMessageViewController> initWithEventDispatcher(
      std::weak_ptr<bridge::Bridge> eventDispatcher);

  CVNMessageViewController();
  ~CVNMessageViewController() override;
  std::string className() const override { return "CVNMessageViewController"; }

  // --- Fields
  // None before the first load and after clearRows; row i is table row i.
  const std::optional<std::deque<foundation::Value>>& rows() const { return rows_; }
  bool isAtBottom() const { return isAtBottom_; }
  bool isNearTop() const { return isNearTop_; }
  bool isInverted() const { return inverted_; }
  // Flipped: the table's transform flips it vertically and the 28-point
  // inset moves to its start (top); else identity and the inset at the end.
  // The same value again changes nothing.
  void setInverted(bool inverted);
  bool dark() const { return dark_; }
  void setDark(bool dark) { dark_ = dark; }
  bool animateEmoji() const { return animateEmoji_; }
  void setAnimateEmoji(bool animate) { animateEmoji_ = animate; }
  std::optional<graphics::Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<graphics::Color> color) { backgroundColor_ = color; }
  const std::shared_ptr<ui::TableView>& tableView() const { return tableView_; }
  const std::set<std::shared_ptr<CVNVideo>>& autoplayRows() const { return autoplayRows_; }
  const std::weak_ptr<bridge::Bridge>& eventDispatcher() const { return eventDispatcher_; }
  const std::shared_ptr<ui::GestureRecognizer>& singleTapGesture() const { return singleTapGesture_; }

  // Direct-event props; an unset one sends nothing. "onPasteImage" is kept
  // but never sent (the composer sends its own).
  CVNEventBlock onChatScrollPosition;
  CVNEventBlock onTapImage;
  CVNEventBlock onTapChannel;
  CVNEventBlock onTapMention;
  CVNEventBlock onTapLink;
  CVNEventBlock onLongPressLink;
  CVNEventBlock onTapReaction;
  CVNEventBlock onLongPressMessage;
  CVNEventBlock onTapMessage;
  CVNEventBlock onTapSeparator;
  CVNEventBlock onTapSpotifyResource;
  CVNEventBlock onTapInviteEmbed;
  CVNEventBlock onPasteImage;
  CVNEventBlock onTapGuildAvatarUpload;
  CVNEventBlock onTapGuildInviteModal;
  CVNEventBlock onTapGiftCodeEmbed;
  CVNEventBlock onTapGiftCodeAccept;
  CVNEventBlock onTapUploadProgressClose;
  CVNEventBlock onTapActivityFeedEmbedRefresh;

  // --- Rows and updates
  // The whole list (first load) or a batch of change records. Anything but
  // an array is logged and ignored.
  void updateRows(const foundation::Value& rows);
  void clearRows();
  void scrollToBottom(bool animated);
  void scrollTo(ui::IndexPath indexPath, bool animated);
  // A row that does not exist scrolls nowhere: the failure goes to the crash
  // reporter as a custom exception (name, reason, no frames).
  void scrollTo(ui::IndexPath indexPath, bool animated, bool top);
  // True when the one-record batch confirmed a message being sent or moved
  // an upload on, in place; false (and nothing changed) otherwise.
  bool fastUpdateRows(const foundation::Value& batch);
  // Rows 0 .. k-1: the upload rows at the start of the list.
  std::vector<size_t> getLocalMessageIndexes() const;
  // Renders the row's message content once (each message of a blocked
  // group's "content"); marks it "_processed". Returns `row`.
  const foundation::Value& preprocessRow(const foundation::Value& row);
  const foundation::Value& preprocessMessageRow(const foundation::Value& row);

  // --- Display
  // Works out the two scroll flags; sends "onChatScrollPosition" when one
  // changed, or always when forced.
  void handleChatScroll(bool force);
  // Plays the first video of each visible message row, pauses the others.
  void handleAutoplayRows();
  void didTapTableView();

  // What an ordinary message cell is told about its row: the four flags
  // (false when absent) and "channelName" / "guildName" when the row has
  // them. A new dictionary per call.
  static foundation::Value cellContextForRow(const foundation::Value& row);

  // Tests: the renderer for message content.
  void setContentRenderer(CVNContentRenderer renderer) { renderContent_ = std::move(renderer); }

  // ui::TableViewDataSource
  int64_t numberOfRows(ui::TableView& table, int64_t section) override;
  std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
  // ui::TableViewDelegate
  std::optional<double> estimatedHeightForRow(ui::TableView& table, ui::IndexPath indexPath) override;
  void willDisplayCell(ui::TableView& table, ui::TableViewCell& cell, ui::IndexPath indexPath) override;
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;
  // ui::GestureRecognizerDelegate
  bool gestureRecognizerShouldBegin(ui::GestureRecognizer& recognizer) override;

 protected:
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

 private:
  struct ScrollRequest {
    bool toBottom = false;
    int64_t row = 0;
    bool animated = false;
  };
  void setUp();
  void firstLoad(const foundation::Array& rows, std::optional<ScrollRequest>& scroll);
  void applyBatch(const foundation::Value& records, std::optional<ScrollRequest>& scroll);
  static void takeScrollRequest(const foundation::Value& row, std::optional<ScrollRequest>& scroll);
  const foundation::Value* rowAt(int64_t index) const;
  void fadeIn();
  // The host view, when the table sits in one.
  CVNMessageListHost* host() const;
  // The host's view tag; 0: none.
  int64_t hostTag() const;
  struct EventRoute;
  void forward(const EventRoute& route, const foundation::Notification& notification);

  std::optional<std::deque<foundation::Value>> rows_;
  bool isAtBottom_ = false;
  bool isNearTop_ = false;
  bool inverted_ = false;
  bool dark_ = false;
  bool animateEmoji_ = false;
  std::optional<graphics::Color> backgroundColor_;
  std::shared_ptr<ui::TableView> tableView_;
  std::set<std::shared_ptr<CVNVideo>> autoplayRows_;
  std::weak_ptr<bridge::Bridge> eventDispatcher_;
  std::shared_ptr<ui::GestureRecognizer> singleTapGesture_;
  CVNContentRenderer renderContent_;
  // Last: the notification handlers end before anything else goes.
  foundation::ScopedObservations observations_;
};

// The list's direct-event props by script name, for whoever sets or
// records them all.
struct CVNListEventProp {
  const char* name;
  CVNEventBlock CVNMessageViewController::*member;
};

inline constexpr CVNListEventProp kCVNListEventProps[] = {
    {"onChatScrollPosition", &CVNMessageViewController::onChatScrollPosition},
    {"onTapImage", &CVNMessageViewController::onTapImage},
    {"onTapChannel", &CVNMessageViewController::onTapChannel},
    {"onTapMention", &CVNMessageViewController::onTapMention},
    {"onTapLink", &CVNMessageViewController::onTapLink},
    {"onLongPressLink", &CVNMessageViewController::onLongPressLink},
    {"onTapReaction", &CVNMessageViewController::onTapReaction},
    {"onLongPressMessage", &CVNMessageViewController::onLongPressMessage},
    {"onTapMessage", &CVNMessageViewController::onTapMessage},
    {"onTapSeparator", &CVNMessageViewController::onTapSeparator},
    {"onTapSpotifyResource", &CVNMessageViewController::onTapSpotifyResource},
    {"onTapInviteEmbed", &CVNMessageViewController::onTapInviteEmbed},
    {"onPasteImage", &CVNMessageViewController::onPasteImage},
    {"onTapGuildAvatarUpload", &CVNMessageViewController::onTapGuildAvatarUpload},
    {"onTapGuildInviteModal", &CVNMessageViewController::onTapGuildInviteModal},
    {"onTapGiftCodeEmbed", &CVNMessageViewController::onTapGiftCodeEmbed},
    {"onTapGiftCodeAccept", &CVNMessageViewController::onTapGiftCodeAccept},
    {"onTapUploadProgressClose", &CVNMessageViewController::onTapUploadProgressClose},
    {"onTapActivityFeedEmbedRefresh", &CVNMessageViewController::onTapActivityFeedEmbedRefresh},
};

}  // namespace cvn
