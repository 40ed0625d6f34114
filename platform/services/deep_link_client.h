#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace services {

// What the deep-link service resolved a link to.
struct DeepLink {
  std::optional<std::string> url;
  friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

// The deep-link resolution service. There is no such service here: the one
// implementation answers from a table tests fill and records every call.
// Main thread (as the platform's client is used); callbacks run on main.
class DeepLinkClient {
 public:
  // The resolved link (or none when the service found none) and an error text.
  using UniversalLinkCallback =
      std::function<void(std::optional<DeepLink> link, std::optional<std::string> error)>;

  virtual ~DeepLinkClient() = default;

  // Configures the client for the application with its default settings.
  virtual void configureWithDefaults() = 0;
  // The deep link a custom-scheme URL carries, or none when it is not one.
  virtual std::optional<DeepLink> deepLinkFromCustomSchemeURL(const std::string& url) = 0;
  // True when the service takes the link on; it then calls back later, on
  // the main thread (never from inside this call). False: no callback.
  virtual bool handleUniversalLink(const std::string& url, UniversalLinkCallback callback) = 0;

  // The shared instance (a RecordingDeepLinkClient that knows no link until
  // one is set). Any thread.
  static std::shared_ptr<DeepLinkClient> Shared();
  // nullptr restores a fresh default.
  static void SetShared(std::shared_ptr<DeepLinkClient> client);
};

class RecordingDeepLinkClient : public DeepLinkClient {
 public:
  struct Call {
    std::string operation;  // "configure", "customScheme", "universal"
    std::string url;
    bool onMainThread = false;
  };
  // How the service answers one universal link.
  struct UniversalAnswer {
    bool takenOn = false;
    std::optional<DeepLink> link;
    std::optional<std::string> error;
  };

  void configureWithDefaults() override;
  std::optional<DeepLink> deepLinkFromCustomSchemeURL(const std::string& url) override;
  bool handleUniversalLink(const std::string& url, UniversalLinkCallback callback) override;

  // Any thread. URLs without an entry are not deep links / declined.
  void setCustomSchemeLink(const std::string& url, DeepLink link);
  void setUniversalAnswer(const std::string& url, UniversalAnswer answer);
  std::vector<Call> calls() const;
  bool configured() const;

 private:
  void record(std::string operation, const std::string& url);

  mutable std::mutex mutex_;
  std::map<std::string, DeepLink> customScheme_;
  std::map<std::string, UniversalAnswer> universal_;
  std::vector<Call> calls_;
};

}  // namespace services
