/*
 * Registers the chat view manager, whose constructor binds each script prop and event to the host
 * or to its list controller and then exports four list methods. Each list method goes through
 * exportListMethod, which puts the host's tag before the declared arguments, logs nulls, and
 * queues a UI block that turns the tag back into a CVNChat and runs the action on its controller.
 * makeView creates each host with the bridge as its list's event dispatcher.
 */
#include "chat/host/chat_manager.h"

#include "chat/images/chat_assets.h"
#include "chat/list/message_view_controller.h"
#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"

namespace cvn {

using bridge::Arg;
using bridge::Arguments;
using foundation::Value;
using C = CVNMessageViewController;

CORVANE_REGISTER_MODULE(CVNChatManager, "CVNChatManager");

namespace {

// An empty event (the script took its function away) leaves the prop unset,
// so the list skips the event instead of sending it nowhere.
CVNEventBlock Block(ui::DirectEvent event) { return event ? CVNEventBlock(std::move(event)) : CVNEventBlock(); }

}  // namespace

CVNChatManager::CVNChatManager() {
  // The pictures the chat draws itself (icons, placeholders): there before
  // its first row, not only once the emoji picker has shown an image.
  RegisterChatAssets();
  // Key presses are a prop of the host itself, which sends them from didPressKey; the list events
  // below land on the controller instead.
  exportDirectEvent<CVNChat>("onPressKey", [](CVNChat& chat, ui::DirectEvent e) { chat.onPressKey = Block(e); });
  for (const CVNListEventProp& event : kCVNListEventProps) {
    // The member pointer is captured per event, so one lambda shape assigns every list event to
    // its own field of the controller.
    exportDirectEvent<CVNChat>(event.name, [member = event.member](CVNChat& chat, ui::DirectEvent e) {
      (*chat.messagesController()).*member = Block(e);
    });
  }
  exportProp<CVNChat, bool>("inverted",
                            [](CVNChat& chat, bool inverted) { chat.messagesController()->setInverted(inverted); });
  // Removed: back to a new table's (scrolling).
  exportProp<CVNChat, bool>(
      "scrollEnabled",
      [](CVNChat& chat, bool enabled) { chat.messagesController()->tableView()->setScrollEnabled(enabled); }, true);
  exportProp<CVNChat, bool>("animateEmoji",
                            [](CVNChat& chat, bool animate) { chat.messagesController()->setAnimateEmoji(animate); });
  exportCustomProp<CVNChat>("dark", [](CVNChat& chat, const Value& value) {
    // A value that does not read as a boolean sets dark to false.
    chat.messagesController()->setDark(ui::script::ToBoolean(value).value_or(false));
  });
  exportCustomProp<CVNChat>("chatBackgroundColor", [](CVNChat& chat, const Value& value) {
    C& list = *chat.messagesController();
    ui::TableView& table = *list.tableView();
    const std::optional<graphics::Color> color = ui::script::ToColor(value);
    table.setBackgroundColor(color);
    list.setBackgroundColor(color);
    // Visible cells take the list's colour when they are configured.
    table.reloadRows(table.indexPathsForVisibleRows(), ui::RowAnimation::kNone);
  });

  exportListMethod("clearRows", {}, [](C& list, const Arguments&) { list.clearRows(); });
  exportListMethod("updateRows", {Arg::kArray},
                   [](C& list, const Arguments& a) { list.updateRows(a[1]); });
  exportListMethod("scrollToBottom", {Arg::kBoolean},
                   [](C& list, const Arguments& a) { list.scrollToBottom(a.boolean(1)); });
  exportListMethod("scrollTo", {Arg::kInteger, Arg::kBoolean}, [](C& list, const Arguments& a) {
    // The tag takes position 0, so the row is a[1] and the animation flag a[2]; the section is
    // always 0.
    list.scrollTo(ui::IndexPath{0, a.integer(1)}, a.boolean(2));
  });
}

void CVNChatManager::exportListMethod(std::string name, std::vector<Arg> args,
                                      std::function<void(C&, const Arguments&)> action) {
  // Prepending the tag moves every declared argument one position right.
  args.insert(args.begin(), Arg::kInteger);
  std::vector<size_t> nonNull;
  // Null checks cover every position but arrays: scrollTo's {tag, integer, boolean} checks 0, 1
  // and 2, updateRows's {tag, array} only 0.
  for (size_t position = 0; position < args.size(); ++position) {
    if (args[position] != Arg::kArray) nonNull.push_back(position);
  }
  exportMethod(name, std::move(args), [this, name, nonNull, action](const Arguments& a) {
    for (size_t position : nonNull) {
      // A null is only logged; the call goes on with whatever the converter reads for it.
      if (a.givenNull(position)) {
        foundation::Log(foundation::LogLevel::kError, "argument " + std::to_string(position) + " of method " + name +
                                                          " must not be null; using the default");
      }
    }
    // The tag is read when the method is called, and the block keeps its own copy of the arguments
    // for when it runs.
    addUIBlock([name, tag = a.integer(0), a, action](ui::ScriptViewHost& host) {
      std::shared_ptr<ui::View> view = host.viewForTag(tag);
      if (!view) return;
      // A tag can name any script view, so the kind is checked before the list is reached.
      auto* chat = dynamic_cast<CVNChat*>(view.get());
      if (!chat) {
        foundation::Log(foundation::LogLevel::kError, "CVNChatManager: " + name + " for view " + std::to_string(tag) +
                                                          ", a " + view->className() + ", not a chat; ignored");
        return;
      }
      action(*chat->messagesController(), a);
    });
  });
}

std::shared_ptr<ui::View> CVNChatManager::makeView() {
  UI_CHECK_MAIN_THREAD();
  return CVNChat::initWithEventDispatcher(bridge());
}

}  // namespace cvn
