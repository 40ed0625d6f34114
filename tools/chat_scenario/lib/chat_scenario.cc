/*
 * Runs one chat scenario end to end: it reads a JSON scenario, checks its steps and fixtures, then
 * drives the chat bundle in a window one step at a time and stops at the first step that fails.
 * RunChatScenario reads the file, loads the fixture texts into a Run, and calls Run::go. go calls
 * start, then each step, then stop. start starts the image server, installs the counting text
 * measurer and image loader, builds the window and the script root view, and waits for the bundle.
 * The bundle reports back through the static state of ChatScenarioLog, meaning its events, its
 * ready flag and its sync marks. Run reads that state to wait for the script (sync, settle) and to
 * check expectations.
 */
#include "tools/chat_scenario/lib/chat_scenario.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "chat/host/chat.h"
#include "chat/list/message_view_controller.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/module.h"
#include "platform/bridge/root_view.h"
#include "platform/bridge/script_runtime.h"
#include "platform/bridge/ui_manager.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/codec.h"
#include "platform/image/image_loader.h"
#include "platform/image/network_image_loader.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/application.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/text_view.h"
#include "platform/ui/touch_injector.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tools/program_support.h"
#include "tools/update_server/lib/update_server.h"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using foundation::Value;
namespace fs = std::filesystem;

// Renders and colour checks work at twice the point size, so a label 50 points wide covers 100
// pixel columns.
constexpr double kPngScale = 2;
// The bundle's view tags.
constexpr int64_t kChatTag = 2;
constexpr int64_t kAreaTag = 3;
constexpr int64_t kInputTag = 4;
constexpr int64_t kPickerTag = 5;
// Applies when a step gives no positive "timeoutMs", and also bounds the waits in start and stop.
constexpr foundation::Duration kDefaultStepLimit = 20s;
// `idle` lets the clock run this far in steps, so animations and the list's
// deferred work finish.
constexpr foundation::Duration kIdleClockStep = 100ms;
// Together with kIdleClockStep, `idle` moves the fake clock 1 s in total, settling after each 100
// ms.
constexpr int kIdleClockSteps = 10;

// What the bundle reports: the views' events and its sync marks. Its methods
// run on the UI manager's queue, so a mark arrives after the UI blocks of
// every batch the script ended before it.
class ChatScenarioLog : public bridge::Module {
 public:
  // One call of the bundle's "event" method; a missing view or name string is stored as empty.
  struct Event {
    std::string view;
    std::string name;
    Value body;
  };

  // Each exported method runs on methodQueue, not on main, so anything main reads is locked or
  // atomic.
  ChatScenarioLog() {
    exportMethod("event", {bridge::Arg::kString, bridge::Arg::kString, bridge::Arg::kAny},
                 [](const bridge::Arguments& a) {
                   {
                     // Events() reads this vector from main while the UI manager queue appends,
                     // hence the shared lock.
                     std::lock_guard lock(mutex_);
                     events_.push_back({a.string(0).value_or(""), a.string(1).value_or(""), a[2]});
                   }
                   // A step may be waiting for it.
                   foundation::RunLoop::Main()->wakeUp();
                 });
    // Set once the bundle has made its views; start waits on it before anything else.
    exportMethod("ready", {}, [](const bridge::Arguments&) { ready_ = true; });
    // sync waits for Mark() to reach the number it sent. Marks only grow within a run, so an older
    // mark never satisfies a newer wait.
    exportMethod("mark", {bridge::Arg::kInteger}, [](const bridge::Arguments& a) {
      // Through main: the mark lands after the UI blocks already posted.
      foundation::Queue::Main()->async([mark = a.integer(0)] { mark_ = mark; });
    });
  }
  // Putting the methods on the UI manager queue is what makes a mark trail the UI blocks the
  // script already sent.
  std::shared_ptr<foundation::Queue> methodQueue() override { return bridge::UIManagerQueue(); }

  // The statics outlive any Run, so start calls this first; otherwise the events and mark of an
  // earlier run in the same process would satisfy the new waits.
  static void Reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
    ready_ = false;
    mark_ = 0;
  }
  // Returns a copy taken under the lock, so callers can scan it while new events keep arriving.
  static std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  static bool Ready() { return ready_; }
  static int64_t Mark() { return mark_; }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<Event> events_;
  static inline std::atomic<bool> ready_{false};
  static inline std::atomic<int64_t> mark_{0};
};

// The name must match the entry in rootOptions.modules and the NativeModules.ChatScenarioLog call
// that sync evaluates.
CORVANE_REGISTER_MODULE(ChatScenarioLog, "ChatScenarioLog");

// Counts the measurements labels ask for (fixed metrics only: the renderer
// draws with the Pango measurer itself, so it is never wrapped).
class CountingMeasurer : public text::TextMeasurer {
 public:
  // Forwards every call to `inner`, counting only advances.
  explicit CountingMeasurer(std::shared_ptr<text::TextMeasurer> inner) : inner_(std::move(inner)) {}
  // Counts calls, not characters: measuring "hello" once adds 1.
  std::vector<double> advances(std::u16string_view text, const graphics::Font& font) override {
    ++count_;
    return inner_->advances(text, font);
  }
  // Metrics lookups pass through uncounted, so labelMeasures reflects advances calls only.
  text::FontMetrics metrics(const graphics::Font& font) override { return inner_->metrics(font); }
  uint64_t count() const { return count_; }

 private:
  std::shared_ptr<text::TextMeasurer> inner_;
  uint64_t count_ = 0;
};

// Counts the loads in flight, so `idle` can wait for remote pictures.
class CountingImageLoader : public image::ImageLoader {
 public:
  explicit CountingImageLoader(std::shared_ptr<image::ImageLoader> inner) : inner_(std::move(inner)) {}

  // A load counts as pending from this call until its completion or its cancel, whichever comes
  // first. The shared `once` flag makes the second of the two a no-op: a cancel followed by a late
  // completion takes the count from 1 to 0, not to -1.
  image::CancelImageLoad load(std::string_view url, image::ImageCachePolicy cachePolicy, graphics::Size size,
                              double scale, bool clip, image::ResizeMode resizeMode,
                              image::ImageLoadCompletion completion) override {
    auto once = std::make_shared<std::atomic<bool>>(false);
    // A copy of the shared counter, so the completion and cancel lambdas keep it alive and never
    // touch `this`.
    auto pending = pending_;
    auto finish = [once, pending] {
      if (!once->exchange(true)) --*pending;
    };
    ++*pending_;
    image::CancelImageLoad cancel = inner_->load(
        url, cachePolicy, size, scale, clip, resizeMode,
        [finish, completion = std::move(completion)](const std::optional<image::ImageLoadError>& error,
                                                     graphics::ImagePtr picture) {
          // The completion runs before the count drops, so when `idle` sees zero pending, the
          // completion's own work has already been posted.
          if (completion) completion(error, std::move(picture));
          finish();
        });
    // The returned cancel also ends the pending count, even when the inner loader gave no cancel
    // function.
    return [finish, cancel = std::move(cancel)] {
      if (cancel) cancel();
      finish();
    };
  }
  int pending() const { return pending_->load(); }

 private:
  std::shared_ptr<image::ImageLoader> inner_;
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
};

// JSON text of a value, used in failure messages and notes.
std::string Text(const Value& value) { return value.toJsonText(); }

// The steps and what each needs besides "step".
struct StepRule {
  const char* kind;
  std::vector<const char*> required;
};

// The table ReadChatScenario checks kinds and required keys against. Value types are checked
// separately there, and only for some kinds.
const std::vector<StepRule>& StepRules() {
  static const std::vector<StepRule> rules = {
      {"js", {"code"}},          {"idle", {}},           {"advance", {"ms"}},
      {"render", {"file"}},      {"dump", {"file"}},     {"expectEvents", {"events"}},
      {"tap", {}},               {"tapText", {"row"}},   {"longPress", {"seconds"}},
      {"keyboard", {"show"}},    {"key", {"key"}},       {"scroll", {"dy"}},
      {"type", {"text"}},        {"paste", {"file"}},    {"expectDump", {"checks"}},
      {"expectCounts", {}},      {"focus", {"view"}},    {"expectColour", {"text"}},
  };
  return rules;
}

// Linear search; returns null for any kind not listed, which ReadChatScenario reports as an
// unknown step.
const StepRule* FindRule(const std::string& kind) {
  for (const StepRule& rule : StepRules()) {
    if (kind == rule.kind) return &rule;
  }
  return nullptr;
}

// A file name written into the output folder: a plain name only.
bool PlainFileName(const Value& value) {
  // Rejects non-strings, "", any slash, and "." and "..", so joining the name to outDir always
  // names a file directly inside that folder.
  const std::string* name = value.string();
  return name && !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..";
}

// One scenario run. It holds references to the options, the parsed file and the output, so those
// must outlive it; RunChatScenario keeps all three on its stack.
class Run {
 public:
  Run(const ChatScenarioOptions& options, const ChatScenarioFile& file, const ChatScenarioOutput& output)
      : options_(options), file_(file), output_(output) {}

  // When start does not pass, its code is returned as is and no step runs. Otherwise the steps run
  // in order, stop runs whatever happened, and the summary line appears only when every step
  // passed.
  int go() {
    if (int code = start(); code != kChatScenarioPassed) return code;
    int code = kChatScenarioPassed;
    for (size_t i = 0; i < file_.steps.size(); ++i) {
      const ChatScenarioStep& step = file_.steps[i];
      // Exceptions are checked after each step even when the step itself passed, so a script throw
      // fails the step that caused it.
      std::string failure = runExpectingWarning(step);
      if (failure.empty()) failure = takeExceptions();
      if (!failure.empty()) {
        say(step.name + ": FAIL: " + failure);
        code = kChatScenarioFailed;
        break;
      }
      // A step's note, such as a file written or the counters seen, is printed in brackets and
      // then cleared so the next step starts without one.
      say(step.name + ": ok" + (note_.empty() ? "" : " (" + note_ + ")"));
      note_.clear();
    }
    stop();
    if (code == kChatScenarioPassed) {
      say("scenario chat: " + std::to_string(file_.steps.size()) + " steps, " +
          std::to_string(ChatScenarioLog::Events().size()) + " events, all expectations met");
    }
    return code;
  }

 private:
  void say(std::string_view line) {
    if (output_.out) output_.out(line);
  }

  // The setup order matters: the clock before the touch injector, the server before the fixtures
  // (they need its address), the fixtures before the bundle, and the views before the content
  // renderer hook.
  int start() {
    std::error_code ec;
    // With an error_code, a folder that already exists is fine; a folder that cannot be made is
    // reported as malformed rather than failed.
    fs::create_directories(options_.outDir, ec);
    if (ec) {
      say("cannot make the output folder " + options_.outDir + ": " + ec.message());
      return kChatScenarioMalformed;
    }
    // Clears events, ready and mark left over from an earlier run before the new bridge can report
    // anything.
    ChatScenarioLog::Reset();
    // The fake clock is created first because the touch injector below reads its clock.
    clock_.emplace();
    // Only fixed metrics count measurements; with pango the measurer is null and expectCounts
    // skips labelMeasures.
    if (options_.metric == ChatScenarioMetric::kFixed) {
      measurer_ = std::make_shared<CountingMeasurer>(std::make_shared<text::FixedMetricMeasurer>());
      ui::SetTextMeasurer(measurer_);
    } else {
      ui::SetTextMeasurer(nullptr);
    }

    UpdateServerOptions serverOptions;
    serverOptions.root = file_.imagesDir;
    // The server is given the longest allowed lifetime so it keeps serving through every step;
    // stop ends it.
    serverOptions.durationMs = kMaxUpdateServerDurationMs;
    server_ = std::make_unique<UpdateServer>(serverOptions);
    std::string error;
    if (!server_->start(&error)) {
      say("the image server did not start: " + error);
      return kChatScenarioFailed;
    }
    // Shared so that image views in the bundle load through the counter `settle` waits on.
    loader_ = std::make_shared<CountingImageLoader>(std::make_shared<image::NetworkImageLoader>());
    image::SetSharedImageLoader(loader_);

    window_ = ui::Make<ui::Window>();
    window_->makeKeyAndVisible();
    // Touches take their timing from the fake clock, so long presses and drags follow `advance`
    // and `idle`.
    touches_.emplace(window_, clock_->clock());
    // The list forwards taps only while it appears, under a view controller.
    rootController_ = ui::Make<ui::ViewController>();
    window_->setRootViewController(rootController_);
    root_ = ui::Make<ui::View>();
    root_->setFrame(window_->bounds());
    rootController_->view()->addSubview(root_);

    bridge::RootView::Options rootOptions;
    rootOptions.bundleURL = file_.bundlePath;
    rootOptions.moduleName = "ChatScenario";
    rootOptions.initialProperties = file_.props;
    rootOptions.modules = {"UIManager", "ViewManager", "CVNChatManager", "CVNChatInputManager",
                           "CVNEmojiPickerManager", "ChatScenarioLog"};
    // Exceptions can arrive off main, so they are collected under mutex_ and read by
    // takeExceptions.
    rootOptions.runtime.onException = [this](const bridge::ScriptException& e) {
      std::lock_guard lock(mutex_);
      exceptions_.push_back(e);
    };
    // Binds the root tag to root_ so the UI manager builds the bundle's views under it; host_ is
    // what chat() and viewNamed look views up in.
    rootOptions.onBridgeStart = [this](const std::shared_ptr<bridge::Bridge>& bridge) {
      host_ = ui::Make<ui::ScriptViewHost>(bridge);
      host_->bindRoot(bridge::RootView::kRootTag, root_);
      bridge->moduleAs<bridge::UIManagerModule>("UIManager")->setViewHost(host_);
    };
    // The fixtures go in before the bundle: evaluated first on the script
    // thread, in order.
    rootView_ = std::make_unique<bridge::RootView>(rootOptions);
    // fixturesSource needs the server's base URL, which is why the server started first.
    rootView_->runtime()->evaluate("var __scenarioFixtures = " + fixturesSource() + ";", "fixtures.js");
    // `ready` can come before main has run the blocks that create the views, so the sync below
    // makes sure they exist before chat() looks for tag kChatTag.
    if (!foundation::RunLoop::Main()->runUntil([] { return ChatScenarioLog::Ready(); }, kDefaultStepLimit)) {
      say("the bundle did not create its views: " + takeExceptions());
      return kChatScenarioFailed;
    }
    if (std::string failure = sync(kDefaultStepLimit); !failure.empty()) {
      say(failure);
      return kChatScenarioFailed;
    }
    if (std::string failure = takeExceptions(); !failure.empty()) {
      say("the bundle threw: " + failure);
      return kChatScenarioFailed;
    }
    std::shared_ptr<cvn::CVNChat> chat = this->chat();
    if (!chat) {
      say("the bundle made no \"CVNChat\" at tag " + std::to_string(kChatTag));
      return kChatScenarioFailed;
    }
    // Wraps the chat's content rendering to count each call for the "contentRenders" counter.
    chat->messagesController()->setContentRenderer(
        [this](const Value& content, const cvn::ContentOptions& options) {
          ++contentRenders_;
          return cvn::CVNChat::attributedStringWithContent(content, options);
        });
    // The first expectCounts then measures from after start, not from an empty run.
    baseline_ = counts();
    return kChatScenarioPassed;
  }

  // Invalidates the bridge and waits for it, then runs main's pending blocks so UI work already
  // posted lands before the views are released. After that come the views, the loader, the server
  // and the measurer, and the clock last because the touch injector used it.
  void stop() {
    if (rootView_) {
      std::shared_ptr<bridge::Bridge> bridge = rootView_->bridge();
      rootView_->invalidate();
      if (bridge) bridge->waitUntilInvalidated(kDefaultStepLimit);
      foundation::RunLoop::Main()->runPending();
      rootView_.reset();
    }
    // The keyboard simulator is shared across runs, so it is reset to its starting state here.
    ui::KeyboardSimulator::Shared().reset();
    touches_.reset();
    host_.reset();
    root_.reset();
    rootController_.reset();
    window_.reset();
    image::SetSharedImageLoader(nullptr);
    loader_.reset();
    if (server_) server_->stop();
    ui::SetTextMeasurer(nullptr);
    clock_.reset();
  }

  // Every fixture (name -> parsed JSON), with "{{images}}" in texts turned
  // into the image server's address.
  std::string fixturesSource() {
    // Fixture texts were checked as JSON before the address was put in. Should one no longer parse
    // afterwards, it becomes an empty value under its name.
    Value all = Value::NewDictionary();
    for (const auto& [name, text] : fixtures_) {
      std::string replaced = text;
      const std::string marker = "{{images}}";
      // Each marker is replaced in place, and the search resumes at the replacement's start; for
      // example "{{images}}/cat.png" becomes the server's base URL followed by "/cat.png".
      for (size_t at = replaced.find(marker); at != std::string::npos; at = replaced.find(marker, at)) {
        replaced.replace(at, marker.size(), server_->baseUrl());
      }
      // Keyed by the fixture file's stem, so "thread.json" is __scenarioFixtures.thread in the
      // script.
      all.dictionary()->set(name, Value::ParseJson(replaced).value_or(Value()));
    }
    return Text(all);
  }

  // Waits until the script has run everything before this point and main
  // has run the UI blocks it sent.
  std::string sync(foundation::Duration limit) {
    // Marks count up from 1 within a run; ChatScenarioLog::Reset set the last seen mark to 0.
    const int64_t mark = ++lastMark_;
    rootView_->runtime()->evaluate("NativeModules.ChatScenarioLog.mark(" + std::to_string(mark) + ");",
                                   "mark.js");
    if (!foundation::RunLoop::Main()->runUntil([mark] { return ChatScenarioLog::Mark() >= mark; }, limit)) {
      return "the script did not come back within the step's limit";
    }
    // Runs the blocks main already holds, which includes UI work posted alongside the mark.
    foundation::RunLoop::Main()->runPending();
    return "";
  }

  // Script, UI blocks and image loads until nothing moves.
  std::string settle(foundation::Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 4; ++round) {
      if (std::string failure = sync(limit); !failure.empty()) return failure;
      if (!foundation::RunLoop::Main()->runUntil([this] { return loader_->pending() == 0; },
                                                 deadline - std::chrono::steady_clock::now())) {
        return "image loads still pending at the step's limit";
      }
      foundation::RunLoop::Main()->runPending();
    }
    return "";
  }

  // Only the first exception is reported, with its stack; the rest are dropped along with it so
  // the next step starts clean.
  std::string takeExceptions() {
    std::lock_guard lock(mutex_);
    if (exceptions_.empty()) return "";
    std::string text = "script exception: " + exceptions_.front().message;
    if (!exceptions_.front().stack.empty()) text += "\n" + exceptions_.front().stack;
    exceptions_.clear();
    return text;
  }

  // A positive "timeoutMs" is truncated to whole milliseconds, so 1500.7 gives 1500 ms. A value of
  // zero, a negative value or a missing one gives 20 s.
  foundation::Duration limitOf(const ChatScenarioStep& step) {
    if (auto ms = step.args["timeoutMs"].toDouble(); ms && *ms > 0) {
      return std::chrono::milliseconds(static_cast<int64_t>(*ms));
    }
    return kDefaultStepLimit;
  }

  // A step may name a warning it causes on purpose ("expectWarning"): the
  // line says so where it is printed, and the step fails without it.
  std::string runExpectingWarning(const ChatScenarioStep& step) {
    // Only a string "expectWarning" turns this on; any other value runs the step plainly.
    const std::string* expected = step.args["expectWarning"].string();
    if (!expected) return runStep(step);
    std::atomic<bool> seen = false;
    // The sink captures `seen` and `expected` by reference, which holds because it is removed
    // before this function returns.
    foundation::SetLogSink([&](foundation::LogLevel level, std::string_view line) {
      const bool match = level == foundation::LogLevel::kWarning && line.find(*expected) != std::string_view::npos;
      if (match) seen = true;
      // Every line still reaches stderr with its level tag; a matching warning line is marked as
      // expected.
      std::fprintf(stderr, "%s%s\n", TaggedLogLine(level, line).c_str(),
                   match ? " (the scenario expects this warning)" : "");
    });
    std::string failure = runStep(step);
    // Once the sink is replaced no line reaches the one above.
    foundation::SetLogSink(nullptr);
    // A missing warning is reported only when the step itself passed, so the step's own failure
    // wins.
    if (failure.empty() && !seen) failure = "expected the warning \"" + *expected + "\", none came";
    return failure;
  }

  std::string runStep(const ChatScenarioStep& step) {
    const Value& a = step.args;
    const foundation::Duration limit = limitOf(step);
    if (step.kind == "js") {
      // ReadChatScenario made sure "code" is a string. The step's name serves as the source name,
      // so script errors point at the step.
      rootView_->runtime()->evaluate(*a["code"].string(), step.name);
      return sync(limit);
    }
    if (step.kind == "idle") {
      // Settles first, then advances the clock ten times, settling after each advance so deferred
      // work started at one tick runs before the next.
      if (std::string failure = settle(limit); !failure.empty()) return failure;
      for (int i = 0; i < kIdleClockSteps; ++i) {
        clock_->advance(kIdleClockStep);
        if (std::string failure = settle(limit); !failure.empty()) return failure;
      }
      return "";
    }
    if (step.kind == "advance") {
      // ReadChatScenario only accepts "ms" of 0 or more; fractions are truncated, so 16.7 moves
      // the clock 16 ms.
      clock_->advance(std::chrono::milliseconds(static_cast<int64_t>(a["ms"].toDouble().value_or(0))));
      return settle(limit);
    }
    if (step.kind == "render") {
      std::string error;
      const fs::path file = fs::path(options_.outDir) / *a["file"].string();
      // No sync here: the PNG shows the window as main has it at this moment.
      if (!ui::WriteViewPng(*window_, kPngScale, file, &error)) return "render: " + error;
      note_ = file.string();
      return "";
    }
    if (step.kind == "dump") {
      // Unlike render, a dump first syncs so it includes the script's last batch; the dump is also
      // kept in lastDump_.
      if (std::string failure = sync(limit); !failure.empty()) return failure;
      std::string error;
      const fs::path file = fs::path(options_.outDir) / *a["file"].string();
      lastDump_ = ui::DumpView(*window_);
      if (!ui::WriteViewDump(*window_, file, &error)) return "dump: " + error;
      note_ = file.string();
      return "";
    }
    if (step.kind == "expectEvents") return expectEvents(step, limit);
    if (step.kind == "expectDump") return expectDump(step, limit);
    if (step.kind == "expectCounts") return expectCounts(step, limit);
    if (step.kind == "expectColour") return expectColour(step, limit);
    // Every other listed kind is an input step; ReadChatScenario only lets listed kinds through.
    return input(step, limit);
  }

  // Null before the bridge has started or when the view at kChatTag is not a CVNChat.
  std::shared_ptr<cvn::CVNChat> chat() {
    return host_ ? std::dynamic_pointer_cast<cvn::CVNChat>(host_->viewForTag(kChatTag)) : nullptr;
  }

  // The views a step may name.
  std::shared_ptr<ui::View> viewNamed(const std::string& name) {
    // Recognises window, chat, table, area, input and picker; any other name gives null.
    std::shared_ptr<cvn::CVNChat> chat = this->chat();
    if (name == "window") return window_;
    if (name == "chat") return chat;
    if (name == "table") return chat ? chat->tableView() : nullptr;
    if (name == "area") return host_->viewForTag(kAreaTag);
    if (name == "input") return host_->viewForTag(kInputTag);
    if (name == "picker") return host_->viewForTag(kPickerTag);
    return nullptr;
  }

  // The visible cell of list row `row`, brought on screen first.
  std::shared_ptr<ui::TableViewCell> cellOf(int64_t row) {
    std::shared_ptr<cvn::CVNChat> chat = this->chat();
    if (!chat) return nullptr;
    ui::TableView& table = *chat->tableView();
    // Laying out first makes rows from a recent reload have cells. A row that still has no visible
    // cell gives null.
    table.layoutIfNeeded();
    return table.cellForRow({0, row});
  }

  // The midpoint of the view's bounds, converted to window coordinates (a null target means the
  // window).
  static graphics::Point Centre(ui::View& view) {
    const graphics::Rect b = view.bounds();
    return view.convertPointTo({b.midX(), b.midY()}, nullptr);
  }

  // Where a touch goes: "point" [x, y] in the window, or the centre of a
  // list "row" or a named "view"; then "offset" [dx, dy].
  std::optional<graphics::Point> pointOf(const Value& a, std::string* why) {
    graphics::Point point;
    // "point" wins over "row", which wins over "view". A "point" needs exactly two entries;
    // otherwise the next key is tried.
    if (const foundation::Array* p = a["point"].array(); p && p->size() == 2) {
      point = {(*p)[0].toDouble().value_or(0), (*p)[1].toDouble().value_or(0)};
    } else if (a["row"].isNumber()) {
      // A row that is not an integer becomes -1, which has no cell.
      std::shared_ptr<ui::TableViewCell> cell = cellOf(a["row"].toInt64().value_or(-1));
      if (!cell) {
        *why = "row " + Text(a["row"]) + " has no visible cell";
        return std::nullopt;
      }
      point = Centre(*cell);
    } else if (const std::string* name = a["view"].string()) {
      std::shared_ptr<ui::View> view = viewNamed(*name);
      if (!view) {
        *why = "no view \"" + *name + "\"";
        return std::nullopt;
      }
      point = Centre(*view);
    } else {
      *why = "the step names no \"point\", \"row\" or \"view\"";
      return std::nullopt;
    }
    // The offset applies to whichever base was chosen: a row centre of (160, 300) with offset [10,
    // -5] gives (170, 295).
    if (const foundation::Array* d = a["offset"].array(); d && d->size() == 2) {
      point.x += (*d)[0].toDouble().value_or(0);
      point.y += (*d)[1].toDouble().value_or(0);
    }
    return point;
  }

  // The `n`-th highlighted run (links, mentions, ...) in the row's cell, in
  // view-tree order, as its first rect's centre in the window.
  std::optional<graphics::Point> highlightOf(int64_t row, size_t n, std::string* why) {
    std::shared_ptr<ui::TableViewCell> cell = cellOf(row);
    if (!cell) {
      *why = "row " + std::to_string(row) + " has no visible cell";
      return std::nullopt;
    }
    std::vector<graphics::Point> found;
    std::function<void(ui::View&)> visit = [&](ui::View& view) {
      if (auto* label = dynamic_cast<ui::RichLabel*>(&view)) {
        const Value dump = ui::DumpView(*label);
        if (const foundation::Array* highlights = dump["highlights"].array()) {
          for (const Value& h : *highlights) {
            // Only each highlight's first rect is used, so a run that wraps is tapped on its first
            // line piece.
            const Value& r = h["rects"][size_t{0}];
            if (!r.isArray()) continue;
            const double x = r[size_t{0}].toDouble().value_or(0), y = r[size_t{1}].toDouble().value_or(0);
            const double w = r[size_t{2}].toDouble().value_or(0), hgt = r[size_t{3}].toDouble().value_or(0);
            found.push_back(label->convertPointTo({x + w / 2, y + hgt / 2}, nullptr));
          }
        }
      }
      for (const auto& sub : view.subviews()) visit(*sub);
    };
    visit(*cell);
    // With n = 2 and two highlights found, the message reads "has 2 highlights, not 3".
    if (n >= found.size()) {
      *why = "row " + std::to_string(row) + " has " + std::to_string(found.size()) + " highlights, not " +
             std::to_string(n + 1);
      return std::nullopt;
    }
    return found[n];
  }

  // Performs one input, then settles, so the effects of the touch or key, in script and UI, are in
  // place before the next step.
  std::string input(const ChatScenarioStep& step, foundation::Duration limit) {
    const Value& a = step.args;
    std::string why;
    if (step.kind == "tap") {
      std::optional<graphics::Point> point = pointOf(a, &why);
      if (!point) return why;
      touches_->tap(*point);
    } else if (step.kind == "tapText") {
      std::optional<graphics::Point> point = highlightOf(a["row"].toInt64().value_or(-1),
                                                         a["highlight"].toUInt64().value_or(0), &why);
      if (!point) return why;
      touches_->tap(*point);
    } else if (step.kind == "longPress") {
      std::optional<graphics::Point> point = pointOf(a, &why);
      if (!point) return why;
      // The moves come at the end, one each 50 ms, within `seconds`.
      constexpr auto kMoveStep = 50ms;
      std::vector<graphics::Point> moves;
      if (const foundation::Array* given = a["moves"].array()) {
        for (const Value& m : *given) {
          // Each move is an offset from the press point, not from the previous move.
          moves.push_back({point->x + m[size_t{0}].toDouble().value_or(0), point->y + m[size_t{1}].toDouble().value_or(0)});
        }
      }
      const auto total = std::chrono::duration_cast<foundation::Duration>(
          std::chrono::duration<double>(a["seconds"].toDouble().value_or(0)));
      const foundation::Duration hold = total - kMoveStep * static_cast<int>(moves.size());
      if (hold <= foundation::Duration::zero()) return "\"seconds\" leaves no time to hold before the moves";
      touches_->longPress(*point, hold, moves, kMoveStep);
    } else if (step.kind == "keyboard") {
      ui::KeyboardSimulator& keyboard = ui::KeyboardSimulator::Shared();
      // Absent "duration" and "curve" fall back to the simulator's own defaults; "height" changes
      // only when given.
      keyboard.setAnimation(a["duration"].toDouble().value_or(ui::KeyboardSimulator::kDuration),
                            a["curve"].toInt32().value_or(ui::KeyboardSimulator::kCurve));
      if (auto height = a["height"].toDouble()) keyboard.setHeight(*height);
      // Any "show" that converts to true shows the keyboard; otherwise it is hidden.
      if (a["show"].toBool()) {
        keyboard.show();
      } else {
        keyboard.hide();
      }
    } else if (step.kind == "focus") {
      // The stand-in text view does not take focus from a touch.
      std::shared_ptr<ui::View> view = viewNamed(a["view"].toString().value_or(""));
      if (!view) return "no view " + Text(a["view"]);
      if (!view->becomeFirstResponder()) return Text(a["view"]) + " did not become first responder";
    } else if (step.kind == "key") {
      const std::string* key = a["key"].string();
      // A key nobody handles is only a note, not a failure.
      if (!key || !ui::Application::Shared().pressKey(*key)) note_ = "nobody took the key";
    } else if (step.kind == "scroll") {
      // With no "view", "row" or "point", the drag starts at the table's centre. A positive "dy"
      // drags the finger downward by that many points.
      Value where = a;
      if (!where.dictionary()->contains("view") && !where.dictionary()->contains("row") &&
          !where.dictionary()->contains("point")) {
        where = Value(std::make_shared<foundation::Dictionary>(foundation::Dictionary{{"view", "table"}}));
      }
      std::optional<graphics::Point> from = pointOf(where, &why);
      if (!from) return why;
      const double dy = a["dy"].toDouble().value_or(0);
      touches_->drag(*from, {from->x, from->y + dy});
    } else if (step.kind == "type") {
      auto text = std::dynamic_pointer_cast<ui::TextView>(viewNamed("input"));
      if (!text) return "no composer to type into";
      // Types into the view at kInputTag, and only when it is a TextView.
      text->insertText(*a["text"].string());
    } else if (step.kind == "paste") {
      // The picture is read from the fixtures folder, decoded, and placed on the general
      // pasteboard, and then the composer pastes it; the resulting events may come from another
      // queue, which expectEvents waits for.
      std::optional<std::string> bytes = foundation::ReadFile(fs::path(file_.fixturesDir) / *a["file"].string(), &why);
      if (!bytes) return "cannot read the picture to paste: " + why;
      image::DecodeOptions decode;
      graphics::ImagePtr picture = image::DecodeImage(*bytes, decode, &why);
      if (!picture) return "the picture to paste does not decode: " + why;
      ui::Pasteboard::General().setImage(*picture);
      auto text = std::dynamic_pointer_cast<ui::TextView>(viewNamed("input"));
      if (!text) return "no composer to paste into";
      text->paste();
    }
    return settle(limit);
  }

  // Running totals; expectCounts reports the difference from baseline_.
  struct Counts {
    uint64_t reloads = 0;
    uint64_t contentRenders = 0;
    uint64_t rowsMeasured = 0;
    uint64_t labelMeasures = 0;
  };
  // The table counters stay 0 when there is no chat, and labelMeasures stays 0 without a counting
  // measurer.
  Counts counts() {
    Counts c;
    if (std::shared_ptr<cvn::CVNChat> chat = this->chat()) {
      c.reloads = chat->tableView()->reloads();
      c.rowsMeasured = chat->tableView()->rowsMeasured();
    }
    c.contentRenders = contentRenders_;
    c.labelMeasures = measurer_ ? measurer_->count() : 0;
    return c;
  }

  // Counters since the last expectCounts (or the start): each key given must
  // match ("labelMeasures" with fixed metrics only; "tableFades" counts the
  // table's alpha animations in the bounded animation history); "rows" and
  // "tableRows" are the list's and the table's row counts now.
  std::string expectCounts(const ChatScenarioStep& step, foundation::Duration limit) {
    // Syncs first so the counters include the script's last batch.
    if (std::string failure = sync(limit); !failure.empty()) return failure;
    const Counts now = counts();
    std::shared_ptr<cvn::CVNChat> chat = this->chat();
    const auto& rows = chat->messagesController()->rows();
    // The table's alpha animations (the first load's fade) since the last
    // expectCounts.
    uint64_t tableFades = 0;
    for (const ui::ViewAnimationRecord& record : ui::RecordedViewAnimations()) {
      tableFades += record.changed(*chat->tableView(), "alpha");
    }
    ui::ClearRecordedViewAnimations();
    // Checked in this order, and the first mismatch ends the step.
    const std::vector<std::pair<const char*, uint64_t>> values = {
        {"tableFades", tableFades},
        {"reloads", now.reloads - baseline_.reloads},
        {"contentRenders", now.contentRenders - baseline_.contentRenders},
        {"rowsMeasured", now.rowsMeasured - baseline_.rowsMeasured},
        {"labelMeasures", now.labelMeasures - baseline_.labelMeasures},
        {"rows", rows ? rows->size() : 0},
        {"tableRows", static_cast<uint64_t>(chat->tableView()->numberOfRows(0))},
    };
    // The baseline moves before the comparison, so even a failing expectCounts starts the next
    // window afresh.
    baseline_ = now;
    std::string seen;
    for (const auto& [key, value] : values) {
      // Lists every counter, whether or not the step names it, as the step's note.
      seen += std::string(seen.empty() ? "" : ", ") + key + " " + std::to_string(value);
      const Value& expected = step.args[key];
      if (expected.isNull()) continue;
      if (std::string_view(key) == "labelMeasures" && !measurer_) continue;
      // A numeric expectation matches within 0.01 through ValueContains, for example 3 against 3.
      if (Value(value) == expected || ValueContains(Value(value), expected)) continue;
      return std::string(key) + ": expected " + Text(expected) + ", came " + std::to_string(value);
    }
    note_ = seen;
    return "";
  }

  // Every label on screen that shows exactly "text" (at least "views" of
  // them, default 1), in the window as it draws: its pixels hold colour,
  // or with "colour": false none (a colour glyph drawn from a monochrome
  // face comes out grey).
  std::string expectColour(const ChatScenarioStep& step, foundation::Duration limit) {
    if (std::string failure = sync(limit); !failure.empty()) return failure;
    const std::string& wanted = *step.args["text"].string();
    // "colour" defaults to true when absent.
    const bool colour = step.args["colour"].isNull() || step.args["colour"].toBool();
    const int64_t views = step.args["views"].toInt64().value_or(1);
    std::string error;
    // Renders the whole window in memory at kPngScale; pixel coordinates are points times 2.
    std::optional<graphics::Image> image = ui::RenderView(*window_, kPngScale, &error);
    if (!image) return "expectColour: " + error;
    const graphics::Rect screen = window_->bounds();
    std::vector<int> found;
    std::function<void(ui::View&)> visit = [&](ui::View& view) {
      // Hidden or fully transparent views are skipped together with everything below them.
      if (view.isHidden() || view.alpha() <= 0) return;
      auto* label = dynamic_cast<ui::Label*>(&view);
      if (label && label->text() == wanted) {
        // The label's bounds in window coordinates, clipped to the screen; a label fully off
        // screen is not counted at all.
        const graphics::Rect r = label->convertRectTo(label->bounds(), window_.get()).intersection(screen);
        if (!r.isEmpty()) {
          // Pixels whose channels differ by more than a grey's would.
          int coloured = 0;
          // The rect becomes pixel rows and columns: a label from x 10 to 60 covers columns 20
          // through 119.
          for (int y = int(r.minY() * kPngScale); y < int(r.maxY() * kPngScale); ++y) {
            for (int x = int(r.minX() * kPngScale); x < int(r.maxX() * kPngScale); ++x) {
              const graphics::Rgba8 p = image->pixel(x, y);
              // A grey pixel has nearly equal channels, so a gap above 40 between red and green,
              // or between green and blue, counts as coloured.
              coloured += std::abs(p.r - p.g) > 40 || std::abs(p.g - p.b) > 40;
            }
          }
          found.push_back(coloured);
        }
      }
      for (const auto& sub : view.subviews()) visit(*sub);
    };
    visit(*window_);
    note_ = "coloured pixels:";
    for (int coloured : found) note_ += " " + std::to_string(coloured);
    // Fewer matching labels than "views" fails; extra labels are allowed, and every found label is
    // checked below.
    if (static_cast<int64_t>(found.size()) < views) {
      return "expected " + std::to_string(views) + " labels showing " + Text(step.args["text"]) +
             " on screen, found " + std::to_string(found.size());
    }
    for (int coloured : found) {
      // A colour glyph of a line's size has hundreds at this scale.
      if (colour ? coloured < 50 : coloured > 0) {
        return Text(step.args["text"]) + (colour ? " drew grey" : " drew in colour") + " (" + note_ + ")";
      }
    }
    return "";
  }

  // Recursive exact match on the "text" key anywhere in the dump tree.
  static bool HasText(const Value& dump, const std::string& wanted) {
    if (const std::string* text = dump["text"].string(); text && *text == wanted) return true;
    if (const foundation::Array* subviews = dump["subviews"].array()) {
      for (const Value& sub : *subviews) {
        if (HasText(sub, wanted)) return true;
      }
    }
    return false;
  }

  // Each check: a named "view" (or a list "row"'s cell), then a "path" of
  // keys and indexes ("/"-separated) into its dump and the "value" it must
  // hold (ValueContains), or a "text" some label below it shows.
  std::string expectDump(const ChatScenarioStep& step, foundation::Duration limit) {
    if (std::string failure = sync(limit); !failure.empty()) return failure;
    for (const Value& check : *step.args["checks"].array()) {
      std::string name = check["view"].toString().value_or("window");
      std::shared_ptr<ui::View> view;
      // A "row" takes precedence over "view", and the view name defaults to "window".
      if (check["row"].isNumber()) {
        name = "row " + Text(check["row"]);
        view = cellOf(check["row"].toInt64().value_or(-1));
      } else {
        view = viewNamed(name);
      }
      if (!view) return "no view \"" + name + "\"";
      Value at = ui::DumpView(*view);
      // "text": some label below the view shows exactly this text.
      if (const std::string* wanted = check["text"].string()) {
        if (!HasText(at, *wanted)) return name + " shows no text " + Text(check["text"]);
        continue;
      }
      const std::string path = check["path"].toString().value_or("");
      size_t from = 0;
      // Walks the path one segment at a time. "subviews/0/text" takes key subviews, then index 0
      // (the value is an array and the segment starts with a digit), then key text. An empty path
      // checks the whole dump.
      while (from < path.size()) {
        size_t end = path.find('/', from);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(from, end - from);
        from = end + 1;
        if (at.isArray() && !part.empty() && std::isdigit(static_cast<unsigned char>(part[0]))) {
          at = Value(at[static_cast<size_t>(std::stoul(part))]);
        } else {
          at = Value(at[part]);
        }
      }
      // A partial match: dictionaries need only the expected keys, and numbers may differ by up to
      // 0.01.
      if (!ValueContains(at, check["value"])) {
        return name + " " + path + ": expected " + Text(check["value"]) + ", came " + Text(at);
      }
    }
    note_ = std::to_string(step.args["checks"].array()->size()) + " checks";
    return "";  // ReadChatScenario lets none through
  }

  // The event holds what is expected of it (view, name, body subset), and
  // each body field named in "base64Prefix" decodes (line breaks skipped)
  // to bytes starting with the given hexadecimal digits.
  static bool EventMatches(const Value& came, const Value& expected) {
    // Copies only view, name and body, so "base64Prefix" is not demanded of the event itself.
    Value plain = Value::NewDictionary();
    for (const char* key : {"view", "name", "body"}) {
      if (const Value* v = expected.dictionary()->find(key)) plain.dictionary()->set(key, *v);
    }
    if (!ValueContains(came, plain)) return false;
    const foundation::Dictionary* prefixes = expected["base64Prefix"].dictionary();
    if (!prefixes) return true;
    for (const auto& [key, hex] : *prefixes) {
      const std::string* text = came["body"][key].string();
      const std::string* digits = hex.string();
      if (!text || !digits) return false;
      std::optional<std::string> bytes =
          foundation::Base64Decode(*text, foundation::Base64Decoding::kIgnoreNonAlphabet);
      // Needs enough decoded bytes: three hex digits need two bytes.
      if (!bytes || bytes->size() * 2 < digits->size()) return false;
      static constexpr char kHex[] = "0123456789abcdef";
      for (size_t i = 0; i < digits->size(); ++i) {
        // Digit i comes from byte i / 2, the high nibble on even i and the low one on odd i. Bytes
        // 0x89 0x50 give "8950".
        const auto byte = static_cast<unsigned char>((*bytes)[i / 2]);
        // The expected digits are compared case-insensitively, since the decoded digits are always
        // lowercase.
        if (kHex[i % 2 == 0 ? byte >> 4 : byte & 15] != std::tolower(static_cast<unsigned char>((*digits)[i]))) {
          return false;
        }
      }
    }
    return true;
  }

  // The events since the last expectation whose names the expectation
  // lists, in order, each holding the expected body; then the cursor moves
  // past them all.
  std::string expectEvents(const ChatScenarioStep& step, foundation::Duration limit) {
    // Only events with names in the expectation are compared; others since the cursor are ignored.
    const foundation::Array& expected = *step.args["events"].array();
    std::set<std::string> names;
    for (const Value& e : expected) names.insert(*e["name"].string());
    // Some events come from other queues (a paste reads the pasteboard on a
    // global one): wait, bounded, until as many as expected have come, then
    // let everything before this point arrive too.
    auto arrived = [&] {
      size_t count = 0;
      std::vector<ChatScenarioLog::Event> all = ChatScenarioLog::Events();
      for (size_t i = cursor_; i < all.size(); ++i) count += names.contains(all[i].name);
      return count >= expected.size();
    };
    // A timeout here is not reported by itself; the comparison below then shows what came instead.
    foundation::RunLoop::Main()->runUntil(arrived, limit);
    if (std::string failure = sync(limit); !failure.empty()) return failure;
    std::vector<ChatScenarioLog::Event> all = ChatScenarioLog::Events();
    Value came = Value::NewArray();
    for (size_t i = cursor_; i < all.size(); ++i) {
      if (!names.contains(all[i].name)) continue;
      came.array()->push_back(Value(std::make_shared<foundation::Dictionary>(foundation::Dictionary{
          {"view", Value(all[i].view)}, {"name", Value(all[i].name)}, {"body", all[i].body}})));
    }
    // The cursor moves to the end even when the check fails, so the next expectEvents sees only
    // later events.
    cursor_ = all.size();
    // The count must match exactly, and the events are matched pairwise in arrival order.
    bool ok = came.array()->size() == expected.size();
    for (size_t i = 0; ok && i < expected.size(); ++i) ok = EventMatches((*came.array())[i], expected[i]);
    if (!ok) return "expected " + Text(step.args["events"]) + "\n  came " + Text(came);
    note_ = std::to_string(expected.size()) + " events";
    return "";
  }

 public:
  // Filled by RunChatScenario before go; fixturesSource reads it in start.
  std::map<std::string, std::string> fixtures_;

 private:
  const ChatScenarioOptions& options_;
  const ChatScenarioFile& file_;
  const ChatScenarioOutput& output_;
  // Optional so that start creates the fake clock and stop ends it.
  std::optional<foundation::ScopedFakeClock> clock_;
  std::optional<ui::TouchInjector> touches_;
  std::shared_ptr<CountingMeasurer> measurer_;
  uint64_t contentRenders_ = 0;
  Counts baseline_;
  std::unique_ptr<UpdateServer> server_;
  std::shared_ptr<CountingImageLoader> loader_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> rootController_;
  std::shared_ptr<ui::View> root_;
  std::shared_ptr<ui::ScriptViewHost> host_;
  std::unique_ptr<bridge::RootView> rootView_;
  // Guards exceptions_, which the runtime's exception handler fills.
  std::mutex mutex_;
  std::vector<bridge::ScriptException> exceptions_;
  // The last mark sync sent; marks must only grow for sync's wait to hold.
  int64_t lastMark_ = 0;
  // Index into ChatScenarioLog::Events() of the first event not yet claimed by an expectEvents
  // step.
  size_t cursor_ = 0;
  Value lastDump_;
  std::string note_;
};

}  // namespace

// Dictionaries match when every expected key matches recursively, and arrays need equal length and
// matching elements. Numbers match within 0.01, and anything else must be equal. For example,
// {"a": 1, "b": 2} contains {"a": 1.005}.
bool ValueContains(const Value& actual, const Value& expected) {
  if (expected.isDictionary()) {
    if (!actual.isDictionary()) return false;
    for (const auto& [key, value] : *expected.dictionary()) {
      const Value* found = actual.dictionary()->find(key);
      if (!found || !ValueContains(*found, value)) return false;
    }
    return true;
  }
  if (expected.isArray()) {
    if (!actual.isArray() || actual.array()->size() != expected.array()->size()) return false;
    for (size_t i = 0; i < expected.array()->size(); ++i) {
      if (!ValueContains((*actual.array())[i], (*expected.array())[i])) return false;
    }
    return true;
  }
  if (expected.isNumber() && actual.isNumber()) {
    return std::fabs(*actual.toDouble() - *expected.toDouble()) <= 0.01;
  }
  return actual == expected;
}

// `unreadable` tells a read failure apart from a malformed file, so the caller can print the read
// error without the "malformed scenario" prefix.
bool ReadChatScenario(const std::string& path, ChatScenarioFile* file, std::string* error,
                      bool* unreadable) {
  std::string why;
  std::optional<std::string> text = foundation::ReadFile(path, &why);
  if (unreadable) *unreadable = !text;
  if (!text) {
    *error = "cannot read the scenario " + path + ": " + why;
    return false;
  }
  std::optional<Value> parsed = Value::ParseJson(*text);
  if (!parsed || !parsed->isDictionary()) {
    *error = "the scenario " + path + " is not a JSON object";
    return false;
  }
  // Folders and the bundle are relative to the scenario's folder and normalized: with the scenario
  // at /s/x.json, "images": "../img" gives /img.
  const fs::path base = fs::path(path).parent_path();
  const Value& scenario = *parsed;
  auto folder = [&](const char* key, const char* fallback) {
    const std::string* given = scenario[key].string();
    return (base / (given ? *given : fallback)).lexically_normal().string();
  };
  file->fixturesDir = folder("fixtures", "fixtures");
  file->imagesDir = folder("images", "fixtures/images");
  file->bundlePath = folder("bundle", "chat_scenario.js");
  // Props that are not an object are replaced with an empty one.
  file->props = scenario["props"].isDictionary() ? scenario["props"] : Value::NewDictionary();
  const foundation::Array* steps = scenario["steps"].array();
  if (!steps || steps->empty()) {
    *error = "the scenario has no \"steps\" array";
    return false;
  }
  file->steps.clear();
  for (size_t i = 0; i < steps->size(); ++i) {
    const Value& step = (*steps)[i];
    const std::string* kind = step["step"].string();
    ChatScenarioStep parsedStep;
    // A missing kind becomes "", named for instance "step 3 (?)", and is rejected as unknown
    // below.
    parsedStep.kind = kind ? *kind : "";
    parsedStep.args = step;
    parsedStep.name = "step " + std::to_string(i + 1) + " (" + (kind ? *kind : "?") + ")";
    const StepRule* rule = kind ? FindRule(*kind) : nullptr;
    if (!step.isDictionary() || !rule) {
      *error = parsedStep.name + ": unknown step " + Text(step["step"]);
      return false;
    }
    // Only presence is checked here; the types of some values are checked after this.
    for (const char* key : rule->required) {
      if (!step.dictionary()->contains(key)) {
        *error = parsedStep.name + ": \"" + key + "\" is missing";
        return false;
      }
    }
    // Each kind has at most one of these checks, apart from expectEvents, which stops at its first
    // problem.
    std::string bad;
    if (*kind == "js" && !step["code"].isString()) bad = "\"code\" is not a string";
    if (*kind == "expectColour" && !step["text"].isString()) bad = "\"text\" is not a string";
    if ((*kind == "render" || *kind == "dump") && !PlainFileName(step["file"])) {
      bad = "\"file\" must be a plain file name";
    }
    // A missing or non-numeric "ms" becomes -1, so it fails just as a negative one does.
    if (*kind == "advance" && !(step["ms"].toDouble().value_or(-1) >= 0)) bad = "\"ms\" must be 0 or more";
    if (*kind == "expectEvents") {
      const foundation::Array* events = step["events"].array();
      if (!events) bad = "\"events\" is not an array";
      // Event indexes in the message start at 0.
      for (size_t e = 0; events && e < events->size() && bad.empty(); ++e) {
        if (!(*events)[e]["name"].isString()) bad = "event " + std::to_string(e) + " has no \"name\"";
      }
    }
    if (!bad.empty()) {
      *error = parsedStep.name + ": " + bad;
      return false;
    }
    file->steps.push_back(std::move(parsedStep));
  }
  return true;
}

// Reads and checks the scenario, applies --bundle, loads the fixture texts, checks that the js
// steps name only existing fixtures, and only then runs.
int RunChatScenario(const ChatScenarioOptions& options, const ChatScenarioOutput& output) {
  auto say = [&](std::string_view line) {
    if (output.out) output.out(line);
  };
  ChatScenarioFile file;
  std::string error;
  bool unreadable = false;
  if (!ReadChatScenario(options.scenarioPath, &file, &error, &unreadable)) {
    // Both cases return the malformed code; only the message differs.
    say(unreadable ? error : "malformed scenario: " + error);
    return kChatScenarioMalformed;
  }
  // --bundle replaces the bundle path taken from the scenario.
  if (!options.bundlePath.empty()) file.bundlePath = options.bundlePath;
  Run run(options, file, output);
  std::error_code ec;
  // With an error_code, a missing fixtures folder yields no fixtures instead of throwing; any step
  // naming a fixture then fails the check below.
  for (const auto& entry : fs::directory_iterator(file.fixturesDir, ec)) {
    // Only .json files count, each named by its stem: "thread.json" becomes "thread".
    if (entry.path().extension() != ".json") continue;
    std::optional<std::string> text = foundation::ReadFile(entry.path(), &error);
    if (!text) {
      say("malformed scenario: cannot read the fixture " + entry.path().string() + ": " + error);
      return kChatScenarioMalformed;
    }
    // Parsed only to reject bad JSON; the raw text is kept so the "{{images}}" markers can be
    // replaced later.
    if (!Value::ParseJson(*text)) {
      say("malformed scenario: the fixture " + entry.path().string() + " is not JSON");
      return kChatScenarioMalformed;
    }
    run.fixtures_[entry.path().stem().string()] = std::move(*text);
  }
  // A fixture a step names must exist: scenario.load('x') and friends.
  for (const ChatScenarioStep& step : file.steps) {
    if (step.kind != "js") continue;
    const std::string& code = *step.args["code"].string();
    for (const char* call : {"scenario.load('", "scenario.send('"}) {
      // The name runs to the next single quote, or to the end of the code:
      // "scenario.load('thread')" names thread. Only these single-quoted literal forms are
      // checked.
      for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
        size_t from = at + std::strlen(call);
        size_t end = code.find('\'', from);
        std::string name = code.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!run.fixtures_.contains(name)) {
          say("malformed scenario: " + step.name + ": no fixture \"" + name + "\" in " + file.fixturesDir);
          return kChatScenarioMalformed;
        }
      }
    }
  }
  return run.go();
}

std::string ChatScenarioUsage() {
  return "usage: corvane_chat_scenario --scenario FILE --out DIR [--metric pango|fixed]\n"
         "  --scenario FILE  the steps (JSON); fixtures and the bundle sit beside it\n"
         "  --out DIR        where renders and dumps go (made when missing)\n"
         "  --metric         text measurement: pango (default, the text as it draws) or\n"
         "                   fixed (deterministic layout for tests; its PNGs are layout\n"
         "                   only, the glyphs sit at made-up advances)\n";
}

// Later occurrences of an option override earlier ones. With --help, the remaining arguments are
// still checked, but the required-option check is skipped.
bool ParseChatScenarioArguments(const std::vector<std::string>& args, ChatScenarioOptions* options,
                                bool* help, std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the value and advances `i` past it, so that value is never read
    // as an option itself.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = arg + " takes a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--scenario") {
      if (!value(&options->scenarioPath)) return false;
    } else if (arg == "--out") {
      if (!value(&options->outDir)) return false;
    } else if (arg == "--bundle") {
      if (!value(&options->bundlePath)) return false;
    } else if (arg == "--metric") {
      std::string metric;
      if (!value(&metric)) return false;
      if (metric == "fixed") {
        options->metric = ChatScenarioMetric::kFixed;
      } else if (metric == "pango") {
        options->metric = ChatScenarioMetric::kPango;
      } else {
        *error = "--metric takes fixed or pango, not " + metric;
        return false;
      }
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  // Help wins even when --scenario or --out is missing.
  if (*help) return true;
  if (options->scenarioPath.empty() || options->outDir.empty()) {
    *error = "--scenario and --out are required";
    return false;
  }
  return true;
}

}  // namespace corvane::tools
