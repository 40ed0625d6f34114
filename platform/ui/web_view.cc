/*
 * Routes script messages by name to handlers registered on the user content controller, and
 * reports whether a handler took the message.
 */
#include "platform/ui/web_view.h"

#include "platform/ui/main_thread.h"

namespace ui {

void UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  // Registering a name again replaces its previous handler.
  handlers_[name] = std::move(handler);
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handler(const std::string& name) const {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : found->second;
}

bool WebView::deliverScriptMessage(const std::string& name, foundation::Value body,
                                   WebFrameInfo frame) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<ScriptMessageHandler> handler = contentController_->handler(name);
  // A name with no handler is dropped, and the call returns false.
  if (!handler) return false;
  handler->didReceiveScriptMessage({name, std::move(body), std::move(frame)});
  return true;
}

}  // namespace ui
