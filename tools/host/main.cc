// corvane: the application host. Runs the application's start-up on the
// main run loop (loading screen, bundle update check, the script bundle in
// JavaScriptCore, links) and prints what happens; reads commands on stdin.
// The chat and the voice module are linked whole: their modules and views
// register at load. On its way out it can draw the window to PNG and dump
// its view tree.
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "chat/host/chat.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/secret_store.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/screen.h"
#include "rtc_base/logging.h"
#include "tools/program_support.h"
#include "voice_module/voice_library.h"

namespace {

namespace fs = std::filesystem;
using cvn::CVNBundleCheckResult;
using foundation::Value;
using Outcome = CVNBundleCheckResult::Outcome;

constexpr char kUsage[] =
    "usage: corvane --resources DIR --data-dir DIR [--update-origin http://127.0.0.1:PORT]\n"
    "         [--ca FILE] [--run-for S] [--exit-after-update] [--open-url URL]\n"
    "         [--universal-link URL] [--props FILE] [--websocket-feed FILE]\n"
    "         [--render OUT.png] [--dump OUT.json]\n"
    "  --update-origin        http(s)://HOST[:PORT], PORT 1-65535, no path\n"
    "  --props FILE           the root component's properties: a JSON object in a\n"
    "                         file only its owner may read (mode 0600)\n"
    "  --websocket-feed FILE  binary messages (each a 4-byte big-endian length, then\n"
    "                         the bytes) handed to websocket 1 once the script drew\n"
    "  --render, --dump       the window as PNG and its view tree as JSON, on exit\n"
    "  stdin: open-url URL | continue-activity URL | background | foreground | quit\n";

std::mutex& PrintMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One whole line on stdout, whichever thread prints.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(PrintMutex());
  WriteLine(line);
}

// The script starts before the host has printed which bundle it runs: its
// lines wait until that line is out, so the bundle line always comes first.
bool scriptLinesReleased = false;
std::vector<std::string> heldScriptLines;

void PrintScriptLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(PrintMutex());
  if (!scriptLinesReleased) {
    heldScriptLines.push_back(line);
    return;
  }
  WriteLine(line);
}

void ReleaseScriptLines() {
  std::lock_guard<std::mutex> lock(PrintMutex());
  scriptLinesReleased = true;
  for (const std::string& line : heldScriptLines) WriteLine(line);
  heldScriptLines.clear();
}

std::string Describe(const CVNBundleCheckResult& r) {
  switch (r.outcome) {
    case Outcome::kApplied:
      return "applied " + std::to_string(r.files) + (r.files == 1 ? " file" : " files") +
             (r.etag ? ", etag " + *r.etag : "");
    case Outcome::kNotModified: return "not modified";
    case Outcome::kUnchanged: return "unchanged";
    case Outcome::kNonePublished: return "none published";
    case Outcome::kSuperseded: return "failed: superseded";
    case Outcome::kBusy: return "skipped: " + r.reason;
    case Outcome::kFailed: break;
  }
  return "failed: " + r.reason;
}

Value BrowsingActivity(const std::string& url) {
  return foundation::MakeDictionary({{std::string(cvn::kActivityTypeKey),
                                      std::string(cvn::kUserActivityTypeBrowsingWeb)},
                                     {std::string(cvn::kActivityWebpageURLKey), url}});
}

// Reads stdin lines on a thread of its own and hands each to the main queue.
class CommandReader {
 public:
  explicit CommandReader(std::function<void(std::string)> onLine)
      : thread_([this, onLine = std::move(onLine)] { run(onLine); }) {}
  ~CommandReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::function<void(std::string)>& onLine) {
    std::string pending;
    char buffer[4096];
    while (!stop_) {
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      int ready = poll(&fd, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n <= 0) return;  // end of input: commands are over, the host runs on
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        foundation::Queue::Main()->async([onLine, line] { onLine(line); });
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The properties file holds what the script needs to reach its peers (keys
// among them): it must be a JSON object that only its owner can read.
bool ReadProps(const std::string& path, Value* props, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "no file " + path;
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    *error = path + " may be read by others; make it mode 0600";
    return false;
  }
  std::optional<std::string> text = foundation::ReadFile(path, error);
  if (!text) return false;
  std::optional<Value> parsed = Value::ParseJson(*text);
  // The file's text holds keys: it goes once parsed.
  sodium_memzero(text->data(), text->size());
  if (!parsed || !parsed->isDictionary()) {
    *error = path + " is not a JSON object";
    return false;
  }
  *props = std::move(*parsed);
  return true;
}

// Messages as they came off a websocket: each a 4-byte big-endian length and
// that many bytes.
constexpr int64_t kFeedSocketId = 1;
constexpr size_t kMaxFeedMessage = 16 * 1024 * 1024;

bool ReadFeed(const std::string& path, std::vector<std::string>* messages, std::string* error) {
  std::optional<std::string> bytes = foundation::ReadFile(path, error);
  if (!bytes) return false;
  const std::string& b = *bytes;
  for (size_t at = 0; at < b.size();) {
    if (b.size() - at < 4) {
      *error = path + ": a length is cut short at byte " + std::to_string(at);
      return false;
    }
    const size_t length = (size_t{static_cast<uint8_t>(b[at])} << 24) |
                          (size_t{static_cast<uint8_t>(b[at + 1])} << 16) |
                          (size_t{static_cast<uint8_t>(b[at + 2])} << 8) |
                          size_t{static_cast<uint8_t>(b[at + 3])};
    at += 4;
    if (length > kMaxFeedMessage || length > b.size() - at) {
      *error = path + ": a message of " + std::to_string(length) + " bytes does not fit";
      return false;
    }
    messages->push_back(b.substr(at, length));
    at += length;
  }
  return true;
}

cvn::CVNChat* FindChat(ui::View& view) {
  if (auto* chat = dynamic_cast<cvn::CVNChat*>(&view)) return chat;
  for (const auto& sub : view.subviews()) {
    if (auto* chat = FindChat(*sub)) return chat;
  }
  return nullptr;
}

// The window as the screen shows it, and its view tree; false when either
// cannot be written.
bool WriteWindow(ui::Window& window, const std::string& png, const std::string& dump) {
  bool ok = true;
  std::string error;
  if (!png.empty()) {
    if (ui::WriteViewPng(window, ui::Screen::Main().scale(), png, &error)) {
      Print("corvane: rendered " + png);
    } else {
      Print("corvane: render failed: " + error);
      ok = false;
    }
  }
  if (!dump.empty()) {
    if (ui::WriteViewDump(window, dump, &error)) {
      Print("corvane: dumped " + dump);
    } else {
      Print("corvane: dump failed: " + error);
      ok = false;
    }
  }
  if (auto* chat = FindChat(window)) {
    Print("corvane: chat rows " + std::to_string(chat->tableView()->numberOfRows(0)));
  }
  return ok;
}

// Whether the running bundle started its root component. Main thread only.
struct StartWatch {
  // The running bundle's first exception: the cause of what follows.
  std::string cause;
  bool failed = false;
  const cvn::AppDelegate* delegate = nullptr;

  void exception(const std::string& message) {
    if (cause.empty()) cause = message;
    // The prelude's words when runApplication finds no component. A cached
    // bundle's failure is not the end: the built-in one takes over.
    const std::string unregistered =
        "\"" + std::string(cvn::kAppComponentName) + "\" has not been registered";
    if (message.find(unregistered) != std::string::npos && delegate &&
        delegate->startedBundleURL() == cvn::CVNBundleUpdater::localBundleURL()) {
      failed = true;
    }
  }
};

// What the command line asks for.
struct HostOptions {
  std::string resources, dataDir, origin, caFile, openURL, universalLink;
  std::string propsFile, feedFile, renderFile, dumpFile;
  std::optional<double> runFor;
  bool exitAfterUpdate = false;
};

// The command line; none (the usage printed) when it is not well-formed.
std::optional<HostOptions> ParseArguments(int argc, char** argv) {
  HostOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exit-after-update") {
      o.exitAfterUpdate = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    bool ok = value != nullptr;
    if (!ok) {
    } else if (arg == "--resources") {
      o.resources = value;
    } else if (arg == "--data-dir") {
      o.dataDir = value;
    } else if (arg == "--update-origin") {
      ok = corvane::tools::ParseUpdateOrigin(value, /*allowPath=*/false, &o.origin);
    } else if (arg == "--ca") {
      o.caFile = value;
    } else if (arg == "--open-url") {
      o.openURL = value;
    } else if (arg == "--universal-link") {
      o.universalLink = value;
    } else if (arg == "--props") {
      o.propsFile = value;
    } else if (arg == "--websocket-feed") {
      o.feedFile = value;
    } else if (arg == "--render") {
      o.renderFile = value;
    } else if (arg == "--dump") {
      o.dumpFile = value;
    } else if (arg == "--run-for") {
      char* end = nullptr;
      double seconds = std::strtod(value, &end);
      ok = end != value && *end == '\0' && seconds > 0 && seconds < 1e7;
      o.runFor = seconds;
    } else {
      ok = false;
    }
    if (!ok) {
      foundation::RefuseArguments("corvane", "bad argument " + arg, kUsage);
      return std::nullopt;
    }
  }
  if (o.resources.empty() || o.dataDir.empty()) {
    foundation::RefuseArguments("corvane", "--resources and --data-dir are needed", kUsage);
    return std::nullopt;
  }
  return o;
}

// The app from launch to termination: the script, the update check, the
// commands on stdin, until "quit", the run time, or (with
// --exit-after-update) the check's end and the first content. The exit
// status.
int Run(const HostOptions& options, const Value& props, std::vector<std::string> feed,
        corvane::tools::StopSignals& signals) {
  // The script's console reaches the platform log as "script: ..."; other
  // lines keep their level's tag, as on stderr without a sink.
  foundation::SetLogSink([](foundation::LogLevel level, std::string_view line) {
    constexpr std::string_view kScript = "script: ";
    if (line.substr(0, kScript.size()) == kScript) {
      PrintScriptLine("js: " + std::string(line.substr(kScript.size())));
    } else {
      std::lock_guard<std::mutex> lock(PrintMutex());
      std::fprintf(stderr, "%s\n", corvane::tools::TaggedLogLine(level, line).c_str());
    }
  });

  bool checkEnded = options.origin.empty();
  bool firstContent = false;
  bool quit = false;

  // This WebRTC build has no sound card or camera backend: calls run on the
  // synthetic audio device (tone bursts) and cameras.
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  cvn::SetVoiceLibraryFactory(cvn::MakeSyntheticVoiceLibraryFactory());

  cvn::AppEnvironment environment;
  environment.initialProperties = props;
  environment.updateOrigin = options.origin;
  environment.checkForUpdates = !options.origin.empty();
  environment.updaterOptions.caFile = options.caFile;
  environment.checkObserver = [&checkEnded](const CVNBundleCheckResult& r) {
    std::string line = "corvane: update " + Describe(r);
    foundation::Queue::Main()->async([&checkEnded, line] {
      Print(line);
      checkEnded = true;
    });
  };
  // Whether the bundle that runs registered its component. The script
  // thread hands each exception to main in order, before a cached bundle's
  // failure starts the built-in one; tasks may outlive this frame.
  auto start = std::make_shared<StartWatch>();
  environment.runtime.onException = [start](const bridge::ScriptException& e) {
    PrintScriptLine("corvane: script exception: " + e.message);
    foundation::Queue::Main()->async([start, message = e.message] { start->exception(message); });
  };
  // Set once the delegate exists: watches the root view for its first
  // content, again after a fallback to the built-in bundle.
  std::function<void()> watchFirstContent;
  environment.cachedBundleFailed = [&watchFirstContent, start](const std::string& failure) {
    start->cause.clear();
    Print("corvane: bundle failed: " + failure);
    Print("corvane: bundle built-in " + cvn::CVNBundleUpdater::localBundleURL());
    if (watchFirstContent) watchFirstContent();
  };

  Value launchOptions;
  if (!options.openURL.empty()) {
    launchOptions = foundation::MakeDictionary({{std::string(cvn::kLaunchOptionsURLKey), options.openURL}});
  } else if (!options.universalLink.empty()) {
    launchOptions = foundation::MakeDictionary(
        {{std::string(cvn::kLaunchOptionsUserActivityDictionaryKey),
          foundation::MakeDictionary(
              {{std::string(cvn::kLaunchOptionsUserActivityTypeKey),
                std::string(cvn::kUserActivityTypeBrowsingWeb)},
               {std::string(cvn::kLaunchOptionsUserActivityKey), BrowsingActivity(options.universalLink)}})}});
  }

  ui::Application& application = ui::Application::Shared();
  auto& center = foundation::NotificationCenter::Default();
  int status = 0;
  {
    cvn::AppDelegate delegate(environment);
    start->delegate = &delegate;
    delegate.didFinishLaunchingWithOptions(application, launchOptions);

    // A cached bundle that cannot start gives way to the built-in one; only
    // a built-in bundle that cannot be read ends the run.
    const std::string bundle = delegate.startedBundleURL();
    const bool builtIn = bundle == cvn::CVNBundleUpdater::localBundleURL();
    std::string error;
    if (builtIn && !foundation::ReadFile(bundle, &error)) {
      Print("corvane: bundle failed: " + error);
      ReleaseScriptLines();
      status = 1;
    } else {
      Print(std::string("corvane: bundle ") + (builtIn ? "built-in " : "cached ") + bundle);
      ReleaseScriptLines();
      watchFirstContent = [&firstContent, &delegate, &feed] {
        delegate.rootView()->setFirstContentObserver([&firstContent, &delegate, &feed] {
          // Draw the window as the screen would show it once the content is in.
          std::string error;
          if (!ui::RenderView(*delegate.window(), ui::Screen::Main().scale(), &error)) {
            std::fprintf(stderr, "corvane: cannot draw the window: %s\n", error.c_str());
            return;
          }
          if (firstContent) return;
          Print("corvane: first content");
          firstContent = true;
          // The script set up its sockets before it drew: the feed comes now.
          auto bridge = delegate.rootView()->rootView().bridge();
          auto sockets =
              bridge ? bridge->moduleAs<bridge::WebSocketModule>("WebSocketModule") : nullptr;
          if (!feed.empty() && sockets) {
            for (std::string& message : feed) {
              sockets->deliverMessage(kFeedSocketId, {true, std::move(message)});
            }
            Print("corvane: websocket feed: " + std::to_string(feed.size()) +
                  " messages on socket " + std::to_string(kFeedSocketId));
            feed.clear();
          }
        });
      };
      watchFirstContent();
      // The platform hands a launch URL or activity to the delegate as well.
      if (!options.openURL.empty()) delegate.openURL(application, options.openURL, Value());
      if (!options.universalLink.empty()) {
        delegate.continueUserActivity(application, BrowsingActivity(options.universalLink));
      }
      center.post(foundation::kApplicationDidBecomeActive);
      delegate.applicationDidBecomeActive(application);

      auto onCommand = [&](std::string line) {
        size_t space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "open-url" && !argument.empty()) {
          bool handled = delegate.openURL(application, argument, Value());
          Print(std::string("corvane: open-url ") + (handled ? "handled" : "not handled"));
        } else if (command == "continue-activity" && !argument.empty()) {
          bool handled = delegate.continueUserActivity(application, BrowsingActivity(argument));
          Print(std::string("corvane: continue-activity ") + (handled ? "handled" : "not handled"));
        } else if (command == "background") {
          center.post(foundation::kApplicationWillResignActive);
          delegate.applicationWillResignActive(application);
          center.post(foundation::kApplicationDidEnterBackground);
        } else if (command == "foreground") {
          center.post(foundation::kApplicationWillEnterForeground);
          center.post(foundation::kApplicationDidBecomeActive);
          delegate.applicationDidBecomeActive(application);
        } else if (command == "quit") {
          quit = true;
        } else if (!command.empty()) {
          std::fprintf(stderr, "corvane: unknown command %s\n", line.c_str());
        }
      };
      CommandReader reader(onCommand);

      const auto deadline =
          options.runFor ? std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*options.runFor))
                 : std::chrono::steady_clock::time_point::max();
      auto finished = [&] {
        return quit || start->failed || std::chrono::steady_clock::now() >= deadline ||
               (options.exitAfterUpdate && checkEnded && firstContent);
      };
      signals.waitWhile([&] {
        foundation::RunLoop::Main()->runUntil(finished, std::chrono::milliseconds(100));
        return !finished();
      });
      // An empty screen that runs on would pass for a working app.
      if (start->failed) {
        Print("corvane: exiting: the bundle did not register \"" + std::string(cvn::kAppComponentName) +
              "\"" + (start->cause.empty() ? "" : ": " + start->cause));
        status = 1;
      }
    }

    if ((!options.renderFile.empty() || !options.dumpFile.empty()) && delegate.window()) {
      // What the script sent last is on screen first.
      foundation::RunLoop::Main()->runPending();
      if (!WriteWindow(*delegate.window(), options.renderFile, options.dumpFile)) status = 1;
    }
    // The script's last calls (a logout just before the quit) are handed on.
    foundation::RunLoop::Main()->runPending();
    center.post(foundation::kApplicationWillTerminate);
    delegate.applicationWillResignActive(application);
    delegate.applicationWillTerminate(application);
    if (auto root = delegate.rootView()) {
      auto bridge = root->rootView().bridge();
      root->rootView().invalidate();
      if (bridge) bridge->waitUntilInvalidated(std::chrono::seconds(10));
    }
    start->delegate = nullptr;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (foundation::AsksForHelp(argc, argv))
    return foundation::PrintUsage(kUsage);
  corvane::tools::KeepSecretsOutOfCoreDumps();
  std::optional<HostOptions> options = ParseArguments(argc, argv);
  if (!options) return 2;
  Value props = Value::NewDictionary();
  std::vector<std::string> feed;
  std::string error;
  if ((!options->propsFile.empty() && !ReadProps(options->propsFile, &props, &error)) ||
      (!options->feedFile.empty() && !ReadFeed(options->feedFile, &feed, &error))) {
    std::fprintf(stderr, "corvane: %s\n", error.c_str());
    return 2;
  }

  // Before any thread starts, so every thread leaves the signals to us.
  corvane::tools::StopSignals signals;
  // A refused data folder leaves the built-in bundle to run without it.
  bool dataRefused = false;
  if (!corvane::tools::SetUpAppFolders("corvane", options->dataDir, options->resources,
                                       &dataRefused)) {
    return 2;
  }

  const int status = Run(*options, props, std::move(feed), signals);
  foundation::RunLoop::Main()->runPending();
  cvn::SetVoiceLibraryFactory(nullptr);
  foundation::SetLogSink(nullptr);
  return status;
}
