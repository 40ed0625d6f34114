// corvane: the application host. Runs the application's start-up on the
// main run loop (loading screen, bundle update check, the script bundle in
// JavaScriptCore, links) and prints what happens; reads commands on stdin.
#include <poll.h>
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
#include "platform/foundation/bundle.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/secret_store.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/screen.h"
#include "tools/program_support.h"

namespace {

namespace fs = std::filesystem;
using cvn::CVNBundleCheckResult;
using foundation::Value;
using Outcome = CVNBundleCheckResult::Outcome;

// Printed to stderr when an option is unknown, lacks its value or is malformed, and when
// --resources or --data-dir is missing; main then exits with status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: corvane --resources DIR --data-dir DIR [--update-origin http://127.0.0.1:PORT]\n"
               "         [--ca FILE] [--run-for S] [--exit-after-update] [--open-url URL]\n"
               "         [--universal-link URL]\n"
               "  stdin: open-url URL | continue-activity URL | background | foreground | quit\n");
}

// Created on first use and shared by every printer, the log sink included, so stdout lines and
// stderr log lines never interleave mid-line.
std::mutex& PrintMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold PrintMutex. The flush after each line pushes it out at once even when stdout is a
// pipe, so a reader sees each event as it happens.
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
// This flag and this buffer are read and changed only under PrintMutex. Once the flag is set it
// stays set, and the buffer stays empty.
std::vector<std::string> heldScriptLines;

// Script console output and script exceptions arrive here. Before ReleaseScriptLines they queue in
// arrival order; after it they print straight away.
void PrintScriptLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(PrintMutex());
  if (!scriptLinesReleased) {
    heldScriptLines.push_back(line);
    return;
  }
  WriteLine(line);
}

// Flushes the held lines in arrival order under the same lock PrintScriptLine takes, so no new
// script line can slip in between them.
void ReleaseScriptLines() {
  std::lock_guard<std::mutex> lock(PrintMutex());
  scriptLinesReleased = true;
  for (const std::string& line : heldScriptLines) WriteLine(line);
  heldScriptLines.clear();
}

// Only a failure carries its reason: a kFailed result whose reason is R reads "failed: R", while a
// superseded check has a fixed text.
std::string Describe(const CVNBundleCheckResult& r) {
  switch (r.outcome) {
    case Outcome::kApplied: return "applied";
    case Outcome::kNotModified: return "not modified";
    case Outcome::kUnchanged: return "unchanged";
    case Outcome::kNonePublished: return "none published";
    case Outcome::kSuperseded: return "failed: superseded";
    case Outcome::kFailed: break;
  }
  return "failed: " + r.reason;
}

// The same browsing-web activity shape serves the --universal-link launch option, its later
// delivery and the continue-activity command.
Value BrowsingActivity(const std::string& url) {
  return foundation::MakeDictionary({{std::string(cvn::kActivityTypeKey),
                                      std::string(cvn::kUserActivityTypeBrowsingWeb)},
                                     {std::string(cvn::kActivityWebpageURLKey), url}});
}

// Reads stdin lines on a thread of its own and hands each to the main queue.
class CommandReader {
 public:
  // The thread starts in the member initialiser. stop_ is declared before thread_, so it already
  // holds false when run first reads it.
  explicit CommandReader(std::function<void(std::string)> onLine)
      : thread_([this, onLine = std::move(onLine)] { run(onLine); }) {}
  // Setting stop_ ends the loop at its next pass, within one 100 ms poll while it is waiting, and
  // join waits for that. Lines already handed to the main queue still run there.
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
      // Waiting at most 100 ms keeps stop_ checked regularly. An interrupted poll (EINTR) just
      // retries; any other poll error ends the reader.
      int ready = poll(&fd, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n <= 0) return;  // end of input: commands are over, the host runs on
      // A read may end mid-line, and the tail stays in pending until its newline arrives. For
      // example, "open-url a\nback" queues "open-url a" and keeps "back".
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // A CRLF ending loses its carriage return, so "quit\r" still matches "quit".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // onLine runs on the main queue, never on this thread, so commands touch the delegate only
        // where the run loop does.
        foundation::Queue::Main()->async([onLine, line] { onLine(line); });
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string resources, dataDir, origin, caFile, openURL, universalLink;
  std::optional<double> runFor;
  bool exitAfterUpdate = false;
  // Every option except --exit-after-update takes the next argument as its value. A last option
  // with nothing after it leaves value null, and the empty branch below keeps ok false, so it is
  // reported as bad.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exit-after-update") {
      exitAfterUpdate = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    bool ok = value != nullptr;
    if (!ok) {
    } else if (arg == "--resources") {
      resources = value;
    } else if (arg == "--data-dir") {
      dataDir = value;
    } else if (arg == "--update-origin") {
      origin = value;
    } else if (arg == "--ca") {
      caFile = value;
    } else if (arg == "--open-url") {
      openURL = value;
    } else if (arg == "--universal-link") {
      universalLink = value;
    } else if (arg == "--run-for") {
      char* end = nullptr;
      double seconds = std::strtod(value, &end);
      // The whole text must be a number strictly between 0 and 1e7 seconds: "2.5" passes, while
      // "2s", "0" and "" fail.
      ok = end != value && *end == '\0' && seconds > 0 && seconds < 1e7;
      runFor = seconds;
    } else {
      // An unknown option has still consumed the next argument, but the program exits just below
      // anyway.
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "corvane: bad argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (resources.empty() || dataDir.empty()) {
    Usage();
    return 2;
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  // Before any thread starts, so every thread leaves the signals to us.
  corvane::tools::StopSignals signals;

  std::error_code ec;
  const fs::path data = fs::absolute(dataDir, ec);
  // caches, tmp and defaults must exist before the platform services are pointed at them. The
  // first one that cannot be created ends the run with status 2.
  for (const char* folder : {"caches", "tmp", "defaults"}) {
    fs::create_directories(data / folder, ec);
    if (ec) {
      std::fprintf(stderr, "corvane: cannot create %s: %s\n", (data / folder).c_str(),
                   ec.message().c_str());
      return 2;
    }
  }
  foundation::FileManager::Default().setCachesDirectory(data / "caches");
  foundation::FileManager::Default().setTemporaryDirectory(data / "tmp");
  foundation::UserDefaults::SetStorageFolder(data / "defaults");
  services::SecretStore::Default().setStorageFolder(data / "secrets");
  foundation::Bundle::Main().setResourceFolder(fs::absolute(resources, ec));
  // The bundle's short version must be a string in info.json under --resources. Without it the
  // host stops before any script or service starts.
  if (!foundation::Bundle::Main().infoValue(foundation::kInfoShortVersion).string()) {
    std::fprintf(stderr, "corvane: no %s in %s/info.json\n",
                 std::string(foundation::kInfoShortVersion).c_str(), resources.c_str());
    return 2;
  }

  // The script's console reaches the platform log as "script: ...".
  foundation::SetLogSink([](foundation::LogLevel, std::string_view line) {
    constexpr std::string_view kScript = "script: ";
    // For example, "script: hello" becomes the stdout line "js: hello", held until the bundle line
    // is out. Every other log line goes to stderr under PrintMutex.
    if (line.substr(0, kScript.size()) == kScript) {
      PrintScriptLine("js: " + std::string(line.substr(kScript.size())));
    } else {
      std::lock_guard<std::mutex> lock(PrintMutex());
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });

  // Without an origin no check runs, so it counts as already ended, and --exit-after-update then
  // waits only for first content.
  bool checkEnded = origin.empty();
  bool firstContent = false;
  bool quit = false;

  cvn::AppEnvironment environment;
  environment.updateOrigin = origin;
  environment.checkForUpdates = !origin.empty();
  environment.updaterOptions.caFile = caFile;
  // The result is printed and checkEnded is set on the main queue, the same place finished() reads
  // it.
  environment.checkObserver = [&checkEnded](const CVNBundleCheckResult& r) {
    std::string line = "corvane: update " + Describe(r);
    foundation::Queue::Main()->async([&checkEnded, line] {
      Print(line);
      checkEnded = true;
    });
  };
  environment.runtime.onException = [](const bridge::ScriptException& e) {
    PrintScriptLine("corvane: script exception: " + e.message);
  };

  // --open-url wins over --universal-link in the launch options when both are given. Each is still
  // delivered again after launch below.
  Value launchOptions;
  if (!openURL.empty()) {
    launchOptions = foundation::MakeDictionary({{std::string(cvn::kLaunchOptionsURLKey), openURL}});
  } else if (!universalLink.empty()) {
    launchOptions = foundation::MakeDictionary(
        {{std::string(cvn::kLaunchOptionsUserActivityDictionaryKey),
          foundation::MakeDictionary(
              {{std::string(cvn::kLaunchOptionsUserActivityTypeKey),
                std::string(cvn::kUserActivityTypeBrowsingWeb)},
               {std::string(cvn::kLaunchOptionsUserActivityKey), BrowsingActivity(universalLink)}})}});
  }

  ui::Application& application = ui::Application::Shared();
  auto& center = foundation::NotificationCenter::Default();
  int status = 0;
  {
    // The delegate lives only inside this block, so it is destroyed before the final runPending
    // and before the log sink is removed.
    cvn::AppDelegate delegate(environment);
    delegate.didFinishLaunchingWithOptions(application, launchOptions);

    const std::string bundle = delegate.startedBundleURL();
    std::string error;
    // The started bundle must be readable. If it is not, the host reports it, releases the held
    // script lines, skips the run loop and goes straight to termination with status 1.
    if (!foundation::ReadFile(bundle, &error)) {
      Print("corvane: bundle failed: " + error);
      ReleaseScriptLines();
      status = 1;
    } else {
      // A started bundle equal to the built-in local URL is reported as built-in; anything else is
      // reported as cached.
      bool builtIn = bundle == cvn::CVNBundleUpdater::localBundleURL();
      Print(std::string("corvane: bundle ") + (builtIn ? "built-in " : "cached ") + bundle);
      ReleaseScriptLines();
      // If drawing fails, firstContent stays false, so --exit-after-update keeps waiting. The
      // "first content" line prints only once, however often the observer fires.
      delegate.rootView()->setFirstContentObserver([&firstContent, &delegate] {
        // Draw the window as the screen would show it once the content is in.
        std::string error;
        if (!ui::RenderView(*delegate.window(), ui::Screen::Main().scale(), &error)) {
          std::fprintf(stderr, "corvane: cannot draw the window: %s\n", error.c_str());
          return;
        }
        if (!firstContent) Print("corvane: first content");
        firstContent = true;
      });
      // The platform hands a launch URL or activity to the delegate as well.
      if (!openURL.empty()) delegate.openURL(application, openURL, Value());
      if (!universalLink.empty()) {
        delegate.continueUserActivity(application, BrowsingActivity(universalLink));
      }
      // The notification is posted before the delegate's own callback; the background and
      // foreground commands keep the same order.
      center.post(foundation::kApplicationDidBecomeActive);
      delegate.applicationDidBecomeActive(application);

      // The command is the text before the first space and the argument is the rest: "open-url x
      // y" opens "x y". open-url or continue-activity without an argument falls through to the
      // unknown-command message; an empty line is ignored.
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
      // The reader is destroyed at the end of this branch, which stops and joins its thread before
      // termination begins.
      CommandReader reader(onCommand);

      // Without --run-for the deadline is the largest time point, so the time test never ends the
      // run.
      const auto deadline =
          runFor ? std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*runFor))
                 : std::chrono::steady_clock::time_point::max();
      // The run ends on quit, at the deadline, or, with --exit-after-update, once the update check
      // has ended and first content has drawn.
      auto finished = [&] {
        return quit || std::chrono::steady_clock::now() >= deadline ||
               (exitAfterUpdate && checkEnded && firstContent);
      };
      // Each pass runs the main run loop with finished as its stop test and a 100 ms bound, then
      // returns whether to keep waiting.
      signals.waitWhile([&] {
        foundation::RunLoop::Main()->runUntil(finished, std::chrono::milliseconds(100));
        return !finished();
      });
    }

    // Termination runs on both paths, a failed bundle included: the notification, resign active,
    // then the root view is invalidated and its bridge gets up to 10 seconds to finish.
    center.post(foundation::kApplicationWillTerminate);
    delegate.applicationWillResignActive(application);
    if (auto root = delegate.rootView()) {
      // The bridge is fetched before invalidate, so the wait still has it afterwards.
      auto bridge = root->rootView().bridge();
      root->rootView().invalidate();
      if (bridge) bridge->waitUntilInvalidated(std::chrono::seconds(10));
    }
  }
  // Runs main-queue work still pending, such as an update line posted just before the end.
  foundation::RunLoop::Main()->runPending();
  foundation::SetLogSink(nullptr);
  return status;
}
