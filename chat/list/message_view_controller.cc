/*
 * Keeps a chat's rows as a deque of script Values and serves them to a table view, acting as its
 * data source, its delegate and the delegate of its tap recognizer. updateRows is the entry point:
 * the first array is copied wholesale, and each later array is a batch of insert, replace and
 * remove records. A batch is either patched in place by fastUpdateRows or applied in two
 * table-update passes. Rows are rendered lazily when their cell is built: preprocessRow turns
 * message content into attributed text and marks the row "_processed", and willDisplayCell caches
 * each row's height for estimates. Scrolling recomputes the bottom, near-top and autoplay state.
 * Notifications observed while the view is on screen are forwarded as event props, with the host
 * view's tag as "target".
 */
#include "chat/list/message_view_controller.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/modules/keyboard_manager.h"
#include "app/theme/colors.h"
#include "chat/cells/blocked_message_cell.h"
#include "chat/cells/custom_message_cell.h"
#include "chat/cells/guild_welcome_cell.h"
#include "chat/cells/message_cell.h"
#include "chat/cells/separator_cell.h"
#include "chat/cells/system_message_cell.h"
#include "chat/cells/upload_progress_cell.h"
#include "chat/content/content_renderer.h"
#include "chat/list/message_list_host.h"
#include "chat/views/video.h"
#include "chat/views/view.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/services/crash_reporter.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/view_animation.h"

namespace cvn {

using foundation::Value;

namespace {

// Each identifier is registered in setUp together with its cell class, and Dequeue casts back to
// that class. An identifier and its class must therefore stay paired, or the cast fails and the
// row falls back to the placeholder.
constexpr char kSeparatorIdentifier[] = "CVNSeparatorTableViewCell";
constexpr char kMessageIdentifier[] = "CVNMessageTableViewCell";
constexpr char kSystemMessageIdentifier[] = "CVNSystemMessageTableViewCell";
constexpr char kCustomMessageIdentifier[] = "CVNCustomMessageTableViewCell";
constexpr char kBlockedIdentifier[] = "CVNBlockedMessageTableViewCell";
constexpr char kGuildWelcomeIdentifier[] = "CVNGuildWelcomeCell";
constexpr char kUploadIdentifier[] = "CVNUploadProgressTableViewCell";

// A missing or non-numeric "type" reads as 0. For the nested "message" dictionary, cellForRow
// treats 0 as a regular message and anything else as a system message.
uint64_t TypeOf(const Value& dictionary) { return dictionary["type"].toUInt64().value_or(0); }
uint64_t ChangeTypeOf(const Value& record) { return record["changeType"].toUInt64().value_or(0); }
// The record's "index" when it is a number with no fractional part; a
// string, a fraction or a missing key names no row (it is not row 0).
std::optional<uint64_t> IndexOf(const Value& record) {
  // The check is done on the double first, so that for example 3.0 gives row 3 while 2.5, NaN or
  // infinity give no row.
  const Value& index = record["index"];
  if (!index.isNumber()) return std::nullopt;
  const double value = *index.toDouble();
  if (!std::isfinite(value) || value != std::floor(value)) return std::nullopt;
  return index.toUInt64();
}

// Anything that is neither an insert nor a replace is called "remove", including unknown change
// types. The name is used only in log lines.
const char* ChangeName(uint64_t changeType) {
  switch (changeType) {
    case CVNRowChangeTypeInsert: return "insert";
    case CVNRowChangeTypeReplace: return "replace";
    default: return "remove";
  }
}

// A record the script got wrong: refused and warned about, without its
// content, which is the user's.
void LogSkipped(uint64_t changeType, uint64_t index, size_t count) {
  // Only the change type, the index and the row count are logged.
  foundation::Log(foundation::LogLevel::kWarning, std::string("CVNMessageViewController: skipping the ") +
                                                    ChangeName(changeType) + " at index " +
                                                    std::to_string(index) + ": the list has " +
                                                    std::to_string(count) + " rows");
}

// The row a record acts on (an insert may name the end), or none, logged.
std::optional<uint64_t> TargetIndex(const Value& record, uint64_t changeType, size_t count) {
  // The range check uses the count at the moment of the call, so earlier records in the same batch
  // have already moved it.
  const std::optional<uint64_t> index = IndexOf(record);
  if (!index) {
    foundation::Log(foundation::LogLevel::kWarning, std::string("CVNMessageViewController: skipping the ") +
                                                      ChangeName(changeType) + " with no usable index");
    return std::nullopt;
  }
  // With 5 rows, an insert at index 5 appends. A replace or remove at 5, or any change at 6, is
  // skipped and logged.
  if (*index > count || (*index == count && changeType != CVNRowChangeTypeInsert)) {
    LogSkipped(changeType, *index, count);
    return std::nullopt;
  }
  return index;
}

// The "fileId" of each non-null progress item, in order.
std::vector<Value> ProgressFileIds(const Value& message) {
  // Null items are left out, but a non-null item without a "fileId" still adds a null. The result
  // is compared as a whole vector, so both order and length matter.
  std::vector<Value> ids;
  if (const foundation::Array* items = message["progress"].array()) {
    for (const Value& item : *items) {
      if (!item.isNull()) ids.push_back(item["fileId"]);
    }
  }
  return ids;
}

// "mentioned" the same boolean in both, or absent from both.
bool SameMentioned(const Value& a, const Value& b) {
  // A non-dictionary counts as having no key. For example, {mentioned:false} and {} count as
  // different, even though both render as not mentioned, so such a pair takes the slow path.
  const bool hasA = a.dictionary() && a.dictionary()->contains("mentioned");
  const bool hasB = b.dictionary() && b.dictionary()->contains("mentioned");
  if (hasA != hasB) return false;
  return !hasA || a["mentioned"].toBool() == b["mentioned"].toBool();
}

// The first attachment or embed that plays a video.
bool HasVideo(const Value& message) {
  // True when any attachment or embed has a non-null "videoUrl", either directly or under its
  // "thumbnail". A missing or non-array list is simply skipped.
  for (std::string_view key : {"attachments", "embeds"}) {
    const foundation::Array* items = message[key].array();
    if (!items) continue;
    for (const Value& item : *items) {
      if (!item["videoUrl"].isNull() || !item["thumbnail"]["videoUrl"].isNull()) return true;
    }
  }
  return false;
}

template <class T>
void Register(ui::TableView& table, const char* identifier) {
  // Every registered cell is created through CVNTableViewCell::init<T>.
  table.registerCell(identifier, [] { return CVNTableViewCell::init<T>(); });
}

// The reused cell of `identifier` as a T; null when it is something else.
template <class T>
std::shared_ptr<T> Dequeue(ui::TableView& table, const char* identifier, ui::IndexPath indexPath) {
  // The caller falls back to the placeholder cell when this returns null.
  return std::dynamic_pointer_cast<T>(table.dequeue(identifier, indexPath));
}

}  // namespace

// Notification -> event prop, and how its body is made: keys read from the
// object (null when the object lacks one, or is no dictionary), or the
// whole object under one key (null without an object).
struct CVNMessageViewController::EventRoute {
  // The name of the notification listened for.
  std::string_view notification;
  // A pointer to the controller's event-prop member that receives the body.
  CVNEventBlock CVNMessageViewController::*prop;
  // When this is non-empty, the whole notification object goes into the body under this key.
  std::string_view wholeObjectKey;
  // Up to three keys copied from the object; empty entries are ignored by forward.
  std::array<std::string_view, 3> keys;
};

// setUp needs shared_from_this, so it runs here after construction rather than in the constructor.
// The controller must therefore be created through this factory.
std::shared_ptr<CVNMessageViewController> CVNMessageViewController::initWithEventDispatcher(
    std::weak_ptr<bridge::Bridge> eventDispatcher) {
  auto controller = ui::Make<CVNMessageViewController>();
  controller->eventDispatcher_ = std::move(eventDispatcher);
  controller->setUp();
  return controller;
}

CVNMessageViewController::CVNMessageViewController()
    : renderContent_([](const Value& content, const ContentOptions& options) {
        return content::attributedStringWithContent(content, options);
      }) {}

CVNMessageViewController::~CVNMessageViewController() = default;

void CVNMessageViewController::setUp() {
  UI_CHECK_MAIN_THREAD();
  // The data source, the delegate and the gesture delegate are aliasing pointers: they share
  // ownership with `self` but point at the controller's own interface bases.
  auto self = std::static_pointer_cast<CVNMessageViewController>(shared_from_this());
  tableView_ = ui::Make<ui::TableView>();
  tableView_->setDataSource(std::shared_ptr<ui::TableViewDataSource>(self, this));
  tableView_->setTableDelegate(std::shared_ptr<ui::TableViewDelegate>(self, this));
  // The table stays invisible until fadeIn runs after the first load, or again after clearRows.
  tableView_->setAlpha(0);

  ui::TableView& table = *tableView_;
  Register<CVNSeparatorTableViewCell>(table, kSeparatorIdentifier);
  Register<CVNMessageTableViewCell>(table, kMessageIdentifier);
  Register<CVNSystemMessageTableViewCell>(table, kSystemMessageIdentifier);
  Register<CVNCustomMessageTableViewCell>(table, kCustomMessageIdentifier);
  Register<CVNBlockedMessageTableViewCell>(table, kBlockedIdentifier);
  Register<CVNGuildWelcomeCell>(table, kGuildWelcomeIdentifier);
  Register<CVNUploadProgressTableViewCell>(table, kUploadIdentifier);
  // Used for rows of unknown type and whenever a typed dequeue fails.
  tableView_->registerCell<ui::TableViewCell>(kPlaceholderIdentifier);

  tableView_->setAllowsSelection(false);
  tableView_->setScrollsToTop(true);
  tableView_->setClipsToBounds(false);
  // Dragging the list dismisses the keyboard.
  tableView_->setKeyboardDismissMode(ui::KeyboardDismissMode::kOnDrag);

  std::weak_ptr<CVNMessageViewController> weak = self;
  // The recognizer holds only a weak reference, so it does not keep the controller alive. Whether
  // it may begin at all is decided in gestureRecognizerShouldBegin.
  singleTapGesture_ = ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer&) {
    if (auto controller = weak.lock()) controller->didTapTableView();
  });
  singleTapGesture_->setDelegate(std::shared_ptr<ui::GestureRecognizerDelegate>(self, this));
  tableView_->addGestureRecognizer(singleTapGesture_);

  setView(tableView_);
}

// --- Rows and updates

void CVNMessageViewController::updateRows(const Value& rows) {
  UI_CHECK_MAIN_THREAD();
  // A non-array is logged and ignored. rows_ is left untouched, so the next real array is still
  // treated as the first load.
  const foundation::Array* given = rows.array();
  if (!given) {
    foundation::Log(foundation::LogLevel::kError, "CVNMessageViewController: updateRows without an array; ignored");
    return;
  }
  std::optional<ScrollRequest> scroll;
  // "First" means rows_ has never been set, not that it is empty. An empty first array still sets
  // rows_, so every later call is treated as a batch.
  const bool first = !rows_;
  if (first) {
    firstLoad(*given, scroll);
  } else {
    applyBatch(rows, scroll);
  }

  // The fade and the scroll are posted to the main queue so they run after the table has taken the
  // reload or the updates. The weak reference makes them do nothing if the controller is gone by
  // then.
  std::weak_ptr<CVNMessageViewController> weak =
      std::static_pointer_cast<CVNMessageViewController>(shared_from_this());
  if (first) {
    foundation::Queue::Main()->async([weak] {
      if (auto self = weak.lock()) self->fadeIn();
    });
  }
  if (scroll) {
    foundation::Queue::Main()->async([weak, request = *scroll] {
      auto self = weak.lock();
      if (!self) return;
      if (request.toBottom) {
        self->scrollToBottom(request.animated);
      } else {
        self->scrollTo({0, request.row}, request.animated);
      }
      // Forced so that the scroll event is sent even when the position flags did not change. This
      // call also reruns autoplay, which is why the else branch runs autoplay only when no scroll
      // is pending.
      self->handleChatScroll(true);
    });
  } else {
    handleAutoplayRows();
  }
}

void CVNMessageViewController::takeScrollRequest(const Value& row, std::optional<ScrollRequest>& scroll) {
  // A later request replaces an earlier one.
  const std::optional<uint64_t> index = IndexOf(row);
  if (row["scrollTo"].toBool() && index) {
    scroll = ScrollRequest{false, static_cast<int64_t>(*index), row["animated"].toBool()};
  }
}

void CVNMessageViewController::firstLoad(const foundation::Array& rows, std::optional<ScrollRequest>& scroll) {
  // Scroll requests are read from every row before the copy. When none asks to scroll and there
  // are rows, the list goes to the bottom, which scrollToBottom treats as row 0.
  for (const Value& row : rows) takeScrollRequest(row, scroll);
  rows_.emplace(rows.begin(), rows.end());
  if (!scroll && !rows_->empty()) scroll = ScrollRequest{true, 0, false};
  tableView_->reloadData();
}

void CVNMessageViewController::applyBatch(const Value& records, std::optional<ScrollRequest>& scroll) {
  // A single sending-to-sent replace is patched without table updates, and in that case nothing
  // below runs.
  if (fastUpdateRows(records)) return;
  const foundation::Array& batch = *records.array();
  std::deque<Value>& rows = *rows_;
  const bool animationsWereEnabled = ui::AreAnimationsEnabled();
  bool skipped = false;

  tableView_->beginUpdates();
  // The number of leading upload-progress rows, taken before any insert is applied.
  const size_t k = getLocalMessageIndexes().size();
  bool atBottom = false;
  size_t inserts = 0;
  // Inserts go in batch order, and each index is checked against the count after the earlier
  // inserts. For example, with 3 rows, inserts at 0 and then at 4 are both valid, because the
  // count is 4 by the time the second one is checked.
  for (const Value& record : batch) {
    if (ChangeTypeOf(record) != CVNRowChangeTypeInsert) continue;
    const std::optional<uint64_t> found = TargetIndex(record, CVNRowChangeTypeInsert, rows.size());
    if (!found) {
      skipped = true;
      continue;
    }
    const uint64_t index = *found;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), record);
    tableView_->insertRows({{0, static_cast<int64_t>(index)}}, ui::RowAnimation::kTop);
    takeScrollRequest(record, scroll);
    ++inserts;
    // An insert among or just after the leading upload rows takes animation from isAtBottom_. For
    // example, with 2 upload rows an insert at index 2 qualifies and one at index 3 does not.
    if (index <= k) atBottom = isAtBottom_;
  }
  // Insert animations run only when a qualifying insert landed while the list was at the bottom.
  // The previous global animation setting is restored afterwards.
  ui::SetAnimationsEnabled(atBottom);
  tableView_->endUpdates();
  ui::SetAnimationsEnabled(animationsWereEnabled);

  tableView_->beginUpdates();
  size_t replaces = 0;
  // Walking the batch backwards applies the higher indexes first when a batch lists them in
  // ascending order. For example, removes listed at 2 and then 5 delete row 5 first, so removing
  // row 2 does not shift it.
  for (auto it = batch.items().rbegin(); it != batch.items().rend(); ++it) {
    const Value& record = *it;
    const uint64_t changeType = ChangeTypeOf(record);
    if (changeType != CVNRowChangeTypeReplace && changeType != CVNRowChangeTypeRemove) continue;
    const std::optional<uint64_t> found = TargetIndex(record, changeType, rows.size());
    if (!found) {
      skipped = true;
      continue;
    }
    const uint64_t index = *found;
    const ui::IndexPath path{0, static_cast<int64_t>(index)};
    if (changeType == CVNRowChangeTypeReplace) {
      // The new record has no "_processed" key, so its content is rendered again when cellForRow
      // next builds the row.
      rows[index] = record;
      tableView_->reloadRows({path}, ui::RowAnimation::kNone);
      takeScrollRequest(record, scroll);
      ++replaces;
    } else {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
      tableView_->deleteRows({path}, ui::RowAnimation::kFade);
    }
  }
  // The second pass animates when the list is at the bottom, or when the whole batch only removed
  // rows; in that case the rows fade out even while the list is scrolled up.
  ui::SetAnimationsEnabled(atBottom || (inserts == 0 && replaces == 0));
  tableView_->endUpdates();
  ui::SetAnimationsEnabled(animationsWereEnabled);

  // The table skipped nothing the list applied, and vice versa; a reload
  // is what makes sure they agree after a record that made no sense.
  if (skipped) tableView_->reloadData();
}

bool CVNMessageViewController::fastUpdateRows(const Value& batch) {
  UI_CHECK_MAIN_THREAD();
  const foundation::Array* records = batch.array();
  // Only a batch of exactly one record, with rows already loaded, can take this path.
  if (!rows_ || !records || records->size() != 1) return false;
  const Value& record = (*records)[0];
  if (ChangeTypeOf(record) != CVNRowChangeTypeReplace) return false;
  const std::optional<uint64_t> found = IndexOf(record);
  // Unlike TargetIndex, this takes no end position and logs nothing: any miss just falls back to
  // the full batch path.
  if (!found || *found >= rows_->size()) return false;
  const uint64_t index = *found;
  const Value& current = (*rows_)[index];
  const uint64_t type = TypeOf(current);
  if (type != CVNRowTypeMessage && type != CVNRowTypeUploadProgress) return false;
  const Value& currentMessage = current["message"];
  // A copy: marking the record processed adds a key to it, which may move
  // its entries.
  const Value newMessage = record["message"];
  // For example, a current message with state "SENDING" and id "n1", replaced by one with state
  // "SENT" and nonce "n1" and the same "mentioned", is updated in place. A null id always goes the
  // slow way.
  if (currentMessage["state"].toString() != "SENDING") return false;
  if (type == CVNRowTypeMessage) {
    if (newMessage["state"].toString() != "SENT") return false;
    const Value& id = currentMessage["id"];
    if (id.isNull() || !(id == newMessage["nonce"])) return false;
    if (!SameMentioned(currentMessage, newMessage)) return false;
  } else {
    // Only the same uploads moving on: another set of files needs the row
    // rebuilt.
    if (TypeOf(record) != CVNRowTypeUploadProgress) return false;
    if (ProgressFileIds(currentMessage) != ProgressFileIds(newMessage)) return false;
  }

  (*rows_)[index] = record;
  const ui::IndexPath path{0, static_cast<int64_t>(index)};
  if (type == CVNRowTypeMessage) preprocessRow(record);
  std::shared_ptr<ui::TableViewCell> cell = tableView_->cellForRow(path);
  // A row with no live cell needs nothing more; cellForRow builds it from the stored record when
  // it comes on screen.
  if (!cell) return true;
  if (type == CVNRowTypeMessage) {
    if (auto messageCell = std::dynamic_pointer_cast<CVNMessageTableViewCell>(cell)) {
      messageCell->setMessageContent(newMessage);
      return true;
    }
  } else if (auto uploadCell = std::dynamic_pointer_cast<CVNUploadProgressTableViewCell>(cell)) {
    uploadCell->setProgress(newMessage["progress"]);
    return true;
  }
  // A cell that cannot take the change in place shows the new row.
  tableView_->reloadRows({path}, ui::RowAnimation::kNone);
  return true;
}

// Only the leading run of upload-progress rows is collected, stopping at the first other row. For
// example, types [U, U, M, U] give {0, 1}.
std::vector<size_t> CVNMessageViewController::getLocalMessageIndexes() const {
  std::vector<size_t> indexes;
  if (!rows_) return indexes;
  for (size_t i = 0; i < rows_->size() && TypeOf((*rows_)[i]) == CVNRowTypeUploadProgress; ++i) {
    indexes.push_back(i);
  }
  return indexes;
}

const Value& CVNMessageViewController::preprocessRow(const Value& row) {
  UI_CHECK_MAIN_THREAD();
  foundation::Dictionary* fields = row.dictionary();
  // Rows are edited in place through their dictionary even though they arrive by const reference.
  // The "_processed" mark means content is rendered only once per record.
  if (!fields || fields->contains("_processed")) return row;
  const foundation::Array* group = row["content"].array();
  if (TypeOf(row) == CVNRowTypeBlockedMessages && group) {
    // A blocked group renders each of its member messages, not the group row itself.
    for (const Value& element : *group) preprocessMessageRow(element);
  } else {
    preprocessMessageRow(row);
  }
  // Marked even when nothing was rendered, so a row without content is not looked at again.
  fields->set("_processed", true);
  return row;
}

const Value& CVNMessageViewController::preprocessMessageRow(const Value& row) {
  UI_CHECK_MAIN_THREAD();
  foundation::Dictionary* message = row["message"].dictionary();
  const Value* content = message ? message->find("content") : nullptr;
  // A row without a message dictionary or without "content" is left as it is.
  if (!content) return row;
  ContentOptions options;
  options.dark = dark_;
  // A message without "mentioned" renders as not mentioned.
  options.mentioned = message->get("mentioned").toBool();
  // Regular messages (type 0) use linkColor(). Other message types use white in dark mode and
  // primary630 otherwise.
  if (TypeOf(row["message"]) == 0) {
    options.linkColor = linkColor();
  } else {
    options.linkColor = dark_ ? graphics::Color::White() : primary630Color();
  }
  // dark_ and animateEmoji_ are read at render time, so rows that are already processed keep the
  // look they were rendered with.
  options.animateEmoji = animateEmoji_;
  auto rendered = std::make_shared<text::AttributedString>(renderContent_(*content, options));
  message->set("content", Value(std::move(rendered)));
  return row;
}

void CVNMessageViewController::clearRows() {
  UI_CHECK_MAIN_THREAD();
  // With rows_ reset, the next updateRows is handled as a first load and fades the table in again.
  // Playing videos are paused before they are forgotten.
  isAtBottom_ = false;
  isNearTop_ = false;
  tableView_->setAlpha(0);
  rows_.reset();
  for (const auto& video : autoplayRows_) video->offScreenPause();
  autoplayRows_.clear();
  tableView_->reloadData();
}

void CVNMessageViewController::fadeIn() {
  ui::BeginAnimations();
  ui::SetAnimationDuration(kFadeDuration);
  ui::SetAnimationCurve(ui::AnimationCurve::kEaseInOut);
  tableView_->setAlpha(1);
  ui::CommitAnimations();
}

// The bottom of the list is row 0, and it is placed at the kTop position after the flip.
void CVNMessageViewController::scrollToBottom(bool animated) { scrollTo({0, 0}, animated, false); }

void CVNMessageViewController::scrollTo(ui::IndexPath indexPath, bool animated) { scrollTo(indexPath, animated, true); }

void CVNMessageViewController::scrollTo(ui::IndexPath indexPath, bool animated, bool top) {
  UI_CHECK_MAIN_THREAD();
  // The table is flipped when inverted: its bottom edge is the visual top.
  std::optional<ui::TableError> error =
      tableView_->scrollToRow(indexPath, top ? ui::ScrollPosition::kBottom : ui::ScrollPosition::kTop, animated);
  // A failed scroll is reported to the crash reporter as a custom exception and is otherwise
  // ignored.
  if (error) services::CrashReporter::Shared()->recordCustomException(error->name, error->reason, {});
}

const Value* CVNMessageViewController::rowAt(int64_t index) const {
  // Returns null for a negative index, an index past the end, or when no rows are loaded.
  if (!rows_ || index < 0 || static_cast<size_t>(index) >= rows_->size()) return nullptr;
  return &(*rows_)[static_cast<size_t>(index)];
}

// --- Display

void CVNMessageViewController::setInverted(bool inverted) {
  UI_CHECK_MAIN_THREAD();
  // Setting the same value again does nothing, so the transform and inset are not re-applied.
  if (inverted == inverted_) return;
  inverted_ = inverted;
  if (inverted) {
    tableView_->setTransform(graphics::AffineTransform::VerticalFlip());
    // The flip swaps the table's top and bottom edges, so putting the inset on the top when
    // inverted and on the bottom when not leaves it on the same visual edge both times.
    tableView_->setContentInset({kInvertedInset, 0, 0, 0});
  } else {
    tableView_->setTransform(graphics::AffineTransform::Identity());
    tableView_->setContentInset({0, 0, kInvertedInset, 0});
  }
  // Cells take the table's transform when configured; those on screen
  // would stay turned the old way.
  for (const auto& cell : tableView_->visibleCells()) cell->setTransform(tableView_->transform());
}

int64_t CVNMessageViewController::numberOfRows(ui::TableView&, int64_t) {
  // Until the first load the table shows no rows.
  return rows_ ? static_cast<int64_t>(rows_->size()) : 0;
}

std::shared_ptr<ui::TableViewCell> CVNMessageViewController::cellForRow(ui::TableView& table,
                                                                        ui::IndexPath indexPath) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<ui::TableViewCell> cell;
  if (const Value* found = rowAt(indexPath.row)) {
    // Content is rendered here, just before the row's first cell is configured.
    const Value& row = preprocessRow(*found);
    switch (TypeOf(row)) {
      case CVNRowTypeSeparator:
        if (auto separator = Dequeue<CVNSeparatorTableViewCell>(table, kSeparatorIdentifier, indexPath)) {
          // A null "button" is no button.
          separator->setText(ui::script::ToString(row["text"]).value_or(""), row["button"],
                             ui::script::ToColor(row["color"]));
          cell = separator;
        }
        break;
      case CVNRowTypeMessage: {
        const Value& message = row["message"];
        // A type of 0 gets the regular message cell; any other type gets the system message cell.
        if (TypeOf(message) == 0) {
          if (auto messageCell = Dequeue<CVNMessageTableViewCell>(table, kMessageIdentifier, indexPath)) {
            messageCell->setMessage(message, cellContextForRow(row));
            cell = messageCell;
          }
        } else if (auto systemCell =
                       Dequeue<CVNSystemMessageTableViewCell>(table, kSystemMessageIdentifier, indexPath)) {
          systemCell->setMessage(message);
          cell = systemCell;
        }
        break;
      }
      case CVNRowTypeEndOfChat:
      case CVNRowTypeBeginningOfChat:
        if (auto custom = Dequeue<CVNCustomMessageTableViewCell>(table, kCustomMessageIdentifier, indexPath)) {
          const std::string text = ui::script::ToString(row["text"]).value_or("");
          const std::optional<graphics::Color> color = ui::script::ToColor(row["color"]);
          if (TypeOf(row) == CVNRowTypeEndOfChat) {
            custom->setEndChatText(text, row["image"], color);
          } else {
            custom->setBeginningChatText(text, row["image"], color);
          }
          cell = custom;
        }
        break;
      case CVNRowTypeBlockedMessages:
        if (auto blocked = Dequeue<CVNBlockedMessageTableViewCell>(table, kBlockedIdentifier, indexPath)) {
          blocked->setModel(row);
          cell = blocked;
        }
        break;
      case CVNRowTypeGuildWelcome:
        if (auto welcome = Dequeue<CVNGuildWelcomeCell>(table, kGuildWelcomeIdentifier, indexPath)) {
          welcome->setModel(row);
          cell = welcome;
        }
        break;
      case CVNRowTypeUploadProgress:
        if (auto upload = Dequeue<CVNUploadProgressTableViewCell>(table, kUploadIdentifier, indexPath)) {
          // Upload rows are always configured with an empty dictionary as their second argument.
          upload->setMessage(row["message"], Value::NewDictionary());
          cell = upload;
        }
        break;
      default:
        break;
    }
  }
  // Unknown row types, failed dequeues and out-of-range rows all end up as a plain cell. If even
  // the placeholder cannot be dequeued, a new cell is made.
  if (!cell) cell = table.dequeue(kPlaceholderIdentifier, indexPath);
  if (!cell) cell = ui::Make<ui::TableViewCell>();
  // Applied to every cell, reused ones included, so a cell keeps up with the current background
  // and inversion.
  cell->setBackgroundColor(backgroundColor_);
  cell->setTransform(table.transform());
  return cell;
}

Value CVNMessageViewController::cellContextForRow(const Value& row) {
  auto context = std::make_shared<foundation::Dictionary>();
  // These four flags are always present as booleans, and a missing key becomes false.
  for (std::string_view key : {"canJump", "jumped", "separatorBefore", "canAddNewReactions"}) {
    context->set(key, row[key].toBool());
  }
  if (const foundation::Dictionary* fields = row.dictionary()) {
    for (std::string_view key : {"channelName", "guildName"}) {
      // The names are copied only when the row has them, with their value unchanged.
      if (const Value* value = fields->find(key)) context->set(key, *value);
    }
  }
  return Value(context);
}

std::optional<double> CVNMessageViewController::estimatedHeightForRow(ui::TableView&, ui::IndexPath indexPath) {
  const Value* row = rowAt(indexPath.row);
  if (!row) return std::nullopt;
  // The height is cached by willDisplayCell. An inserted or replaced record has none until its
  // cell has been shown, so the table gets no estimate for it.
  std::optional<float> height = (*row)["_rowHeight"].toFloat();
  if (!height) return std::nullopt;
  return static_cast<double>(*height);
}

void CVNMessageViewController::willDisplayCell(ui::TableView&, ui::TableViewCell& cell, ui::IndexPath indexPath) {
  UI_CHECK_MAIN_THREAD();
  const Value* row = rowAt(indexPath.row);
  if (!row || !row->isDictionary()) return;
  // Stored on the row itself, so the cached height is lost when a replace swaps in a new record.
  row->dictionary()->set("_rowHeight", cell.frame().size.height);
  if (TypeOf(*row) == CVNRowTypeMessage && (*row)["jumped"].toBool()) {
    if (auto* messageCell = dynamic_cast<CVNMessageTableViewCell*>(&cell)) {
      messageCell->highlightJumpWithColor(
          ui::script::ToColor((*row)["message"]["highlightColor"]).value_or(graphics::Color::Clear()));
    }
  }
}

void CVNMessageViewController::scrollViewDidScroll(ui::ScrollView&) { handleChatScroll(false); }

void CVNMessageViewController::handleChatScroll(bool force) {
  UI_CHECK_MAIN_THREAD();
  if (!rows_) return;
  handleAutoplayRows();
  const double y = tableView_->contentOffset().y;
  const double insetTop = tableView_->contentInset().top;
  const double contentHeight = tableView_->contentSize().height;
  const double height = tableView_->bounds().size.height;
  // Rounded down to hundredths in single precision, as the script expects.
  const float offset = std::floor(static_cast<float>(y * 100.0)) / 100.0f;
  const float bottomLimit = std::floor(static_cast<float>(insetTop * 100.0)) / 100.0f;
  // Near the top only when the content is taller than the table and the offset has reached the
  // content height minus the table height.
  const bool nearTop = contentHeight > height && (contentHeight - height) <= offset;
  const bool atBottom = offset <= -bottomLimit;
  // Unless forced, the event is sent only when either flag changed.
  if (!force && atBottom == isAtBottom_ && nearTop == isNearTop_) return;
  isAtBottom_ = atBottom;
  isNearTop_ = nearTop;
  const int64_t tag = hostTag();
  // The flags are stored even when no event can be sent, because there is no host tag or no event
  // prop.
  if (tag == 0 || !onChatScrollPosition) return;
  onChatScrollPosition(foundation::MakeDictionary({{"target", tag},
                                                   {"isAtBottom", atBottom},
                                                   {"isNearTop", nearTop},
                                                   {"dragging", tableView_->isDragging()},
                                                   {"decelerating", tableView_->isDecelerating()}}));
}

void CVNMessageViewController::handleAutoplayRows() {
  UI_CHECK_MAIN_THREAD();
  std::set<std::shared_ptr<CVNVideo>> playing;
  // Only visible message rows with a video are considered, and the first CVNVideo found in each
  // cell's content view is played.
  for (const ui::IndexPath& path : tableView_->indexPathsForVisibleRows()) {
    const Value* row = rowAt(path.row);
    if (!row || TypeOf(*row) != CVNRowTypeMessage || !HasVideo((*row)["message"])) continue;
    std::shared_ptr<ui::TableViewCell> cell = tableView_->cellForRow(path);
    if (!cell) continue;
    if (auto video = getSubviewWithClass<CVNVideo>(cell->contentView())) {
      video->onScreenPlay();
      playing.insert(video);
    }
  }
  // Videos that played before but are no longer visible are paused. The new set then replaces the
  // old one.
  for (const auto& video : autoplayRows_) {
    if (!playing.count(video)) video->offScreenPause();
  }
  autoplayRows_ = std::move(playing);
}

CVNMessageListHost* CVNMessageViewController::host() const {
  // The superview counts as the host only if it implements CVNMessageListHost.
  return dynamic_cast<CVNMessageListHost*>(tableView_->superview().get());
}

int64_t CVNMessageViewController::hostTag() const {
  std::shared_ptr<ui::View> superview = tableView_->superview();
  // A superview that is not a host gives 0, and so does a host whose tag is 0. In both cases no
  // events are sent.
  return superview && dynamic_cast<CVNMessageListHost*>(superview.get()) ? superview->tag() : 0;
}

bool CVNMessageViewController::gestureRecognizerShouldBegin(ui::GestureRecognizer& recognizer) {
  // Only the controller's own tap recognizer is ever allowed to begin.
  if (&recognizer != singleTapGesture_.get()) return false;
  CVNMessageListHost* chat = host();
  // The tap begins only while the keyboard is open and the host holds the focus, so a tap on the
  // list closes the keyboard and otherwise does nothing.
  return chat && chat->keyboardOpen() && chat->isOrhasCurrentResponder();
}

void CVNMessageViewController::didTapTableView() { CVNKeyboardManager::dismissGlobalKeyboard(); }

// --- Notifications

void CVNMessageViewController::viewWillAppear(bool animated) {
  ui::ViewController::viewWillAppear(animated);
  using C = CVNMessageViewController;
  // Static: each handler keeps a reference to its route.
  static const EventRoute kRoutes[] = {
      {"didTapMessage", &C::onTapMessage, {}, {"messageId", "channelId"}},
      {"didLongPressMessage", &C::onLongPressMessage, {}, {"messageId", "channelId"}},
      {"didTapLink", &C::onTapLink, "data", {}},
      {"didLongPressLink", &C::onLongPressLink, {}, {"url"}},
      {"didTapChannel", &C::onTapChannel, "data", {}},
      {"didTapMention", &C::onTapMention, {}, {"userId"}},
      {"didTapImage", &C::onTapImage, {}, {"id", "index", "type"}},
      {"didTapReaction", &C::onTapReaction, {}, {"reaction", "messageId"}},
      {"didTapSeparator", &C::onTapSeparator, "action", {}},
      {"didTapSpotifyResource", &C::onTapSpotifyResource, {}, {"resourceType", "messageId", "index"}},
      {"didTapInviteEmbed", &C::onTapInviteEmbed, {}, {"messageId", "index"}},
      {"didTapGiftCodeEmbed", &C::onTapGiftCodeEmbed, {}, {"giftCode"}},
      {"didTapGiftCodeAccept", &C::onTapGiftCodeAccept, {}, {"giftCode"}},
      {"didTapGuildInviteModal", &C::onTapGuildInviteModal, {}, {}},
      {"didTapGuildAvatarUpload", &C::onTapGuildAvatarUpload, {}, {}},
      {"didTapUploadProgressClose", &C::onTapUploadProgressClose, {}, {"fileId"}},
      {"didTapActivityFeedEmbedRefresh", &C::onTapActivityFeedEmbedRefresh, {}, {"applicationNewsId"}},
  };
  std::weak_ptr<CVNMessageViewController> weak =
      std::static_pointer_cast<CVNMessageViewController>(shared_from_this());
  // Assigning a new set replaces any observers from an earlier appearance, so handlers are not
  // doubled.
  observations_ = foundation::ScopedObservations(foundation::NotificationCenter::Default(), this);
  for (const EventRoute& route : kRoutes) {
    observations_.add(route.notification, [weak, &route](const foundation::Notification& notification) {
      if (auto self = weak.lock()) self->forward(route, notification);
    });
  }
  // Coming back to the foreground re-checks which visible videos should play.
  observations_.add(foundation::kApplicationWillEnterForeground, [weak](const foundation::Notification&) {
    if (auto self = weak.lock()) self->handleAutoplayRows();
  });
}

void CVNMessageViewController::viewWillDisappear(bool animated) {
  ui::ViewController::viewWillDisappear(animated);
  // Dropping the observers means no events are forwarded while the view is off screen.
  observations_.reset();
}

void CVNMessageViewController::forward(const EventRoute& route, const foundation::Notification& notification) {
  UI_CHECK_MAIN_THREAD();
  const CVNEventBlock& event = this->*(route.prop);
  const int64_t tag = hostTag();
  // Nothing is sent when there is no host tag or when the matching event prop is unset.
  if (tag == 0 || !event) return;
  Value body = Value::NewDictionary();
  body.dictionary()->set("target", tag);
  if (!route.wholeObjectKey.empty()) body.dictionary()->set(route.wholeObjectKey, notification.object);
  for (std::string_view key : route.keys) {
    // For example, didTapMention with the object {userId:"u1"} sends {target: tag, userId:"u1"}.
    // Empty slots in the key array are skipped.
    if (!key.empty()) body.dictionary()->set(key, notification.object[key]);
  }
  event(body);
}

}  // namespace cvn
