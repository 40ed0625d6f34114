#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/host/chat.h"
#include "platform/ui/script/view_manager.h"

namespace cvn {

class CVNMessageViewController;

// "CVNChatManager": makes the chat host view (with the bridge as its list's
// event dispatcher) and sets its 25 props, most of them on the list. The
// four methods take the host's tag first and hand their work to its list
// in a UI block; a tag that names no view is ignored, one that names a view
// of another kind is logged and ignored. Non-null arguments that arrive
// null are logged by position and read as the converter's default.
class CVNChatManager : public ui::ViewManager {
 public:
  CVNChatManager();
  std::shared_ptr<ui::View> makeView() override;

 private:
  // Exports a method (tag, then `args`) whose UI block runs `action` on the
  // list of the host the tag names. A null for any argument but an array is
  // logged.
  void exportListMethod(std::string name, std::vector<bridge::Arg> args,
                        std::function<void(CVNMessageViewController&, const bridge::Arguments&)> action);
};

}  // namespace cvn
