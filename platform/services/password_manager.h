#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace services {

// The password-manager extension: whether a password-manager app can be
// asked, and a login lookup for a URL. There is no such app here: the one
// implementation records requests and tests answer them. Any thread.
class PasswordManagerExtension {
 public:
  // `login`: a dictionary ("username", "password"), empty or null when
  // there is none; `error` when the lookup failed.
  using LoginHandler =
      std::function<void(const foundation::Value& login, std::optional<std::string> error)>;

  virtual ~PasswordManagerExtension() = default;
  virtual bool isAppExtensionAvailable() = 0;
  // Shows the app's sheet from `presenter` (a view controller) anchored at
  // `sender` (a view); both are the view layer's, held opaquely here since
  // services sit below it. The handler runs once, later.
  virtual void findLoginForURLString(const std::string& url, std::any presenter, std::any sender,
                                     LoginHandler handler) = 0;

  static std::shared_ptr<PasswordManagerExtension> Shared();
  // nullptr restores a fresh default.
  static void SetShared(std::shared_ptr<PasswordManagerExtension> extension);
};

class RecordingPasswordManager : public PasswordManagerExtension {
 public:
  struct Request {
    std::string url;
    std::any presenter;
    std::any sender;
    bool onMainThread = false;
  };

  bool isAppExtensionAvailable() override;
  void findLoginForURLString(const std::string& url, std::any presenter, std::any sender,
                             LoginHandler handler) override;

  void setAvailable(bool available);
  // Whether each availability query ran on the main thread, in order.
  std::vector<bool> availabilityQueries() const;
  std::vector<Request> requests() const;
  // Answers the oldest open lookup (on the calling thread); false when none
  // is open.
  bool answerNext(const foundation::Value& login, std::optional<std::string> error = std::nullopt);

 private:
  mutable std::mutex mutex_;
  bool available_ = false;
  std::vector<bool> queries_;
  std::vector<Request> requests_;
  std::vector<LoginHandler> open_;
};

}  // namespace services
