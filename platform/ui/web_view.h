#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/ui/view.h"

namespace ui {

// The frame a script message came from.
struct WebFrameInfo {
  bool isMainFrame = true;
  std::string origin;  // "scheme://host[:port]"
};

struct ScriptMessage {
  std::string name;
  foundation::Value body;
  WebFrameInfo frame;
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

struct UserScript {
  std::string source;
  bool atDocumentStart = true;
  bool forMainFrameOnly = true;
};

// The page's user scripts and named message handlers. Handlers are held
// strongly until removed, as the platform's are: an owner that is also the
// handler must remove itself.
class UserContentController {
 public:
  void addUserScript(UserScript script) { scripts_.push_back(std::move(script)); }
  const std::vector<UserScript>& userScripts() const { return scripts_; }
  void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                               const std::string& name);
  void removeScriptMessageHandler(const std::string& name) { handlers_.erase(name); }
  std::shared_ptr<ScriptMessageHandler> handler(const std::string& name) const;

 private:
  std::vector<UserScript> scripts_;
  std::map<std::string, std::shared_ptr<ScriptMessageHandler>> handlers_;
};

struct URLRequest {
  std::string url;
  int cachePolicy = 0;  // 1: reload ignoring local cache data
  double timeoutInterval = 60.0;
};

// A web page view. Nothing is fetched or run: loads are recorded, and tests
// deliver the page's script messages with `deliverScriptMessage`. Main
// thread only.
class WebView : public View {
 public:
  explicit WebView(std::shared_ptr<UserContentController> contentController)
      : contentController_(std::move(contentController)) {}
  std::string className() const override { return "WebView"; }

  const std::shared_ptr<UserContentController>& contentController() const {
    return contentController_;
  }
  void loadRequest(URLRequest request) { requests_.push_back(std::move(request)); }
  const std::vector<URLRequest>& requests() const { return requests_; }

  // Test hook: the page posts `body` to the handler `name` from `frame`.
  // False when no handler has that name.
  bool deliverScriptMessage(const std::string& name, foundation::Value body, WebFrameInfo frame);

 private:
  const std::shared_ptr<UserContentController> contentController_;
  std::vector<URLRequest> requests_;
};

}  // namespace ui
