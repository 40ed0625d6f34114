/*
 * Registers the script module that makes emoji grids and connects script props, events and methods
 * to them. The "dark" prop and both events go straight to the grid's setters. Each method reads
 * its arguments when the script calls it, then queues a UI block that looks up the grid by the tag
 * in argument 0 and runs the action on it. A tag that does not resolve to an emoji grid is
 * skipped.
 */
#include "chat/emoji/emoji_picker_manager.h"

#include "chat/emoji/emoji_picker_collection_view.h"
#include "platform/ui/script/script_view_host.h"

namespace cvn {

using bridge::Arg;
using bridge::Arguments;

CORVANE_REGISTER_MODULE(CVNEmojiPickerManager, "CVNEmojiPickerManager");

CVNEmojiPickerManager::CVNEmojiPickerManager() {
  exportProp<CVNEmojiPickerCollectionView, bool>(
      "dark", [](CVNEmojiPickerCollectionView& grid, bool dark) { grid.setDark(dark); });
  exportDirectEvent<CVNEmojiPickerCollectionView>(
      "onFocusSection", [](CVNEmojiPickerCollectionView& grid, ui::DirectEvent e) { grid.setOnFocusSection(e); });
  exportDirectEvent<CVNEmojiPickerCollectionView>(
      "onSelectEmoji", [](CVNEmojiPickerCollectionView& grid, ui::DirectEvent e) { grid.setOnSelectEmoji(e); });

  // Every method passes its view tag as argument 0. The action already holds copies of its other
  // arguments, so nothing is read from `a` once the block runs.
  auto onGrid = [this](const Arguments& a, std::function<void(CVNEmojiPickerCollectionView&)> action) {
    addUIBlock([tag = a.integer(0), action = std::move(action)](ui::ScriptViewHost& host) {
      // The cast fails when no view has the tag or the view is of another type, and then the
      // action is not run.
      if (auto grid = std::dynamic_pointer_cast<CVNEmojiPickerCollectionView>(host.viewForTag(tag))) {
        action(*grid);
      }
    });
  };
  exportMethod("scrollTo", {Arg::kInteger, Arg::kNumber, Arg::kNumber, Arg::kBoolean},
               [onGrid](const Arguments& a) {
                 // Arguments 1 to 3 are x, y and animated, matching the declared types.
                 onGrid(a, [x = a.number(1), y = a.number(2), animated = a.boolean(3)](
                               CVNEmojiPickerCollectionView& grid) { grid.scrollTo(x, y, animated); });
               });
  exportMethod("scrollToSection", {Arg::kInteger, Arg::kInteger}, [onGrid](const Arguments& a) {
    onGrid(a, [section = a.integer(1)](CVNEmojiPickerCollectionView& grid) { grid.scrollToSection(section); });
  });
  exportMethod("updateData", {Arg::kInteger, Arg::kArray, Arg::kBoolean}, [onGrid](const Arguments& a) {
    // The data array is copied into the closure at call time.
    onGrid(a, [data = a[1], animated = a.boolean(2)](CVNEmojiPickerCollectionView& grid) {
      grid.updateData(data, animated);
    });
  });
}

// Goes through Create so each grid gets its layout, registrations and tap observer.
std::shared_ptr<ui::View> CVNEmojiPickerManager::makeView() { return CVNEmojiPickerCollectionView::Create(); }

}  // namespace cvn
