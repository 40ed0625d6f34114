#pragma once

#include <memory>

#include "chat/composer/chat_input.h"
#include "platform/ui/script/view_manager.h"
#include "platform/ui/text_view.h"

namespace cvn {

// "CVNChatInputManager": makes composers and is the text delegate of every
// one; `input` is the newest, the only one whose selection changes reach
// the script (while it is first responder). Methods take the composer's tag
// first and act in a UI block; a tag that names no composer is ignored,
// except by "refreshFirstResponder", whose promise then rejects with
// "E_NO_VIEW" instead of never settling.
class CVNChatInputManager : public ui::ViewManager, public ui::TextViewDelegate {
 public:
  CVNChatInputManager();
  std::shared_ptr<ui::View> makeView() override;

  // Main thread.
  std::shared_ptr<CVNChatInput> input() const { return input_.lock(); }

  // ui::TextViewDelegate
  void textViewDidChangeSelection(ui::TextView& textView) override;

 private:
  // Exports a method (tag, then `args`) whose UI block runs `action` on the
  // composer the tag names.
  void exportInputMethod(std::string name, std::vector<bridge::Arg> args,
                         std::function<void(CVNChatInput&, const bridge::Arguments&)> action);

  std::weak_ptr<CVNChatInput> input_;  // main thread
};

}  // namespace cvn
