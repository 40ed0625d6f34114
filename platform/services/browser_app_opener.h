#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace services {

// Hands URLs to an installed browser application. There is none on Linux:
// the recording opener says whether it pretends one is installed and keeps
// what it was asked to open. Any thread.
class BrowserAppOpener {
 public:
  virtual ~BrowserAppOpener() = default;

  // The process's opener (a RecordingBrowserAppOpener without Chrome until
  // another is installed).
  static std::shared_ptr<BrowserAppOpener> Shared();
  static void SetShared(std::shared_ptr<BrowserAppOpener> opener);

  virtual bool isChromeInstalled() const = 0;
  // `callbackURL` is where the browser returns when done (empty: nowhere).
  // False when it could not open the URL.
  virtual bool openInChrome(const std::string& url, const std::string& callbackURL,
                            bool newTab) = 0;
};

class RecordingBrowserAppOpener : public BrowserAppOpener {
 public:
  struct Opened {
    std::string url;
    std::string callbackURL;
    bool newTab = false;
  };

  explicit RecordingBrowserAppOpener(bool chromeInstalled = false)
      : chromeInstalled_(chromeInstalled) {}

  bool isChromeInstalled() const override;
  bool openInChrome(const std::string& url, const std::string& callbackURL, bool newTab) override;

  void setChromeInstalled(bool installed);
  std::vector<Opened> opened() const;

 private:
  mutable std::mutex mutex_;
  bool chromeInstalled_;
  std::vector<Opened> opened_;
};

}  // namespace services
