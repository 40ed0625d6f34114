#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/script/view_manager.h"

namespace cvn {

// "OnePasswordManager": whether a password-manager app can fill logins, and
// a login lookup for a URL presented over the script view of a tag. A view
// manager (its views are plain ones); methods run on the view-manager
// queue, the platform work on main.
class CVNOnePasswordManager : public ui::ViewManager {
 public:
  CVNOnePasswordManager();
  std::shared_ptr<ui::View> makeView() override;

  // Resolves whether the extension is available (asked on main).
  void isSupported(const bridge::Promise& promise);
  // Resolves {"username", "password"} (a missing one as ""), or rejects
  // when the tag has no view or no login came back. Passwords are never
  // logged.
  void findLogin(int64_t tag, const std::optional<std::string>& url,
                 const bridge::Promise& promise);
};

}  // namespace cvn
