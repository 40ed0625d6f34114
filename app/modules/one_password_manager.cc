/*
 * Answers the script's password-manager requests through the shared extension. isSupported moves
 * to the main queue to ask whether the extension is available. findLogin queues a UI block that
 * gets the script view host on main, resolves the tag to its view, and asks the extension for a
 * login for the URL, shown over the topmost view controller. The extension's answer settles the
 * promise.
 */
#include "app/modules/one_password_manager.h"

#include "platform/foundation/dispatch.h"
#include "platform/services/password_manager.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/view_controller.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNOnePasswordManager, "OnePasswordManager");

namespace {

constexpr char kNoViewMessage[] = "Error unable to find native view ref.";
constexpr char kNoLoginMessage[] = "Error while getting login credentials.";

}  // namespace

CVNOnePasswordManager::CVNOnePasswordManager() {
  exportMethod("isSupported", {bridge::Arg::kPromise},
               [this](const bridge::Arguments& a) { isSupported(a.promise()); });
  exportMethod("findLogin", {bridge::Arg::kInteger, bridge::Arg::kString, bridge::Arg::kPromise},
               [this](const bridge::Arguments& a) {
                 findLogin(a.integer(0), a.string(1), a.promise());
               });
}

std::shared_ptr<ui::View> CVNOnePasswordManager::makeView() { return ui::Make<ui::View>(); }

void CVNOnePasswordManager::isSupported(const bridge::Promise& promise) {
  // The extension belongs to the application's main thread.
  foundation::Queue::Main()->async([promise] {
    promise.resolve(services::PasswordManagerExtension::Shared()->isAppExtensionAvailable());
  });
}

void CVNOnePasswordManager::findLogin(int64_t tag, const std::optional<std::string>& url,
                                      const bridge::Promise& promise) {
  // A missing URL is passed as "".
  addUIBlock([tag, url = url.value_or(""), promise](ui::ScriptViewHost& host) {
    UI_CHECK_MAIN_THREAD();
    std::shared_ptr<ui::View> sender = host.viewForTag(tag);
    if (!sender) {
      // An unknown tag rejects at once, and the extension is never asked.
      promise.reject(bridge::kUnspecifiedErrorCode, kNoViewMessage);
      return;
    }
    services::PasswordManagerExtension::Shared()->findLoginForURLString(
        url, ui::TopmostViewController(), sender,
        [promise](const foundation::Value& login, std::optional<std::string>) {
          // Anything other than a non-empty dictionary counts as no login, and the promise
          // rejects.
          if (!login.isDictionary() || login.dictionary()->empty()) {
            promise.reject(bridge::kUnspecifiedErrorCode, kNoLoginMessage);
            return;
          }
          auto text = [&login](const char* key) -> foundation::Value {
            // An entry that is absent or has no text form becomes "" instead of failing the
            // lookup.
            return login[key].toString().value_or("");
          };
          promise.resolve(foundation::MakeDictionary(
              {{"username", text("username")}, {"password", text("password")}}));
        });
  });
}

}  // namespace cvn
