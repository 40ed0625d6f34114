/*
 * Runs one JavaScript script against a local voice relay and turns the run into a verdict.
 * RunVoiceScript makes one fresh key per SSRC, starts a relaying VoiceServer with them, and routes
 * the platform log and WebRTC's log into a RunState. It then builds a bridge with a view host and
 * script runtime, evaluates the scenario object and then the script, and runs the main loop until
 * the script logs a RESULT line, throws, or its deadline passes. Teardown follows a fixed order,
 * after which failures are gathered: exceptions, a missing or failing RESULT, slow invalidation,
 * key bytes seen in any scanned text, a still-active audio session and the relay's counters.
 * RunState is the one object the script thread, the log sinks and the main thread share. The file
 * also holds the usage text and the argument parser.
 */
#include "tools/voice_script/lib/voice_script.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "native/core/options.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_runtime.h"
#include "platform/bridge/ui_manager.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/audio_session.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/window.h"
#include "rtc_base/logging.h"
#include "tools/program_support.h"
#include "tools/voice_server/lib/voice_server.h"
#include "voice/video/synthetic_camera.h"
#include "voice_module/voice_library.h"

namespace corvane::tools {

// The relay's duration is derived as (seconds + grace) * 1000, so this keeps even the longest
// allowed --seconds within what the voice server accepts.
static_assert((kMaxVoiceScriptSeconds + kVoiceScriptRelayGraceSeconds) * 1000 <= kMaxVoiceServerDurationMs,
              "the relay must be allowed to outlive the longest script");

namespace {

using namespace std::chrono_literals;

constexpr char kMode[] = "xsalsa20_poly1305_lite";
constexpr char kScriptPrefix[] = "script: ";
constexpr char kExceptionPrefix[] = "script exception: ";
// A script console line starting with this ends the run.
constexpr char kResultPrefix[] = "RESULT ";
// The script's views go under this root (__scenario.rootTag).
constexpr int64_t kRootTag = 1;
// Connections close on the worker loop and the engine stops after them.
constexpr foundation::Duration kInvalidationLimit = 20s;

// randombytes_buf needs libsodium initialised; RunVoiceScript calls sodium_init before any key is
// made.
std::vector<uint8_t> FreshKey() {
  std::vector<uint8_t> key(kPacketKeyLength);
  randombytes_buf(key.data(), key.size());
  return key;
}

// One camera: the synthetic pattern at 640x480 only.
std::vector<media::SyntheticCameraDevice> OneCamera() {
  // Only 640x480 entries of the defaults are kept; if none match, the camera has no capabilities.
  std::vector<webrtc::VideoCaptureCapability> capabilities;
  for (const auto& capability : media::SyntheticCameras::DefaultCapabilities()) {
    if (capability.width == 640 && capability.height == 480) capabilities.push_back(capability);
  }
  return {{.name = "Synthetic camera", .guid = "synthetic-camera", .capabilities = capabilities}};
}

// What the script thread, the log sinks and the main thread share.
class RunState {
 public:
  // Holds references only: output and scanner are locals of RunVoiceScript declared before the
  // RunState, so they outlive it.
  RunState(const VoiceScriptOutput& output, const KeyLeakScanner& scanner)
      : output_(output), scanner_(scanner) {}

  // A line of the platform's log: the script's console lines are the
  // transcript; the runtime's exception lines are printed by OnException.
  void OnLog(foundation::LogLevel level, std::string_view line) {
    // Scanning comes before any filtering, so a line is checked for keys even after the run has
    // finished.
    Scan(line, "a log line");
    if (line.starts_with(kScriptPrefix)) {
      line.remove_prefix(std::strlen(kScriptPrefix));
      std::lock_guard<std::mutex> lock(mutex_);
      // Once finished, script lines are neither recorded nor printed.
      if (finished_) return;
      transcript_.emplace_back(line);
      // The script's own verdict is not printed: the program's verdict line,
      // after the checks that follow, is the run's one RESULT line.
      if (line.starts_with(kResultPrefix)) {
        // Only the first RESULT line is kept, because Finish makes later ones return above. For
        // example, "script: RESULT ok" is stored as "RESULT ok".
        resultLine_ = std::string(line);
        Finish();
      } else {
        Print(output_.out, line);
      }
      return;
    }
    // Dropped here because OnException prints the same exception with its stack.
    if (line.starts_with(kExceptionPrefix)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Print(output_.err, TaggedLogLine(level, line));
  }

  // Script thread: the first exception ends the run.
  void OnException(const bridge::ScriptException& exception) {
    std::string text = std::string(kExceptionPrefix) + exception.message;
    if (!exception.stack.empty()) text += "\n" + exception.stack;
    Scan(text, "a script exception");
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first message is kept for the failure list, but every exception's text is printed.
    if (firstException_.empty()) firstException_ = exception.message;
    Print(output_.out, text);
    Finish();
  }

  // WebRTC's log lines are only scanned (the program prints them as it likes).
  void Scan(std::string_view text, const char* where) {
    std::string found = scanner_.Find(text);
    if (found.empty()) return;
    std::lock_guard<std::mutex> lock(leakMutex_);
    // Only the first leak found is kept, with where it was seen.
    if (leak_.empty()) leak_ = found + " in " + where;
  }

  // Main thread, for the verdict lines.
  void Say(std::string_view line) {
    Scan(line, "the program's output");
    std::lock_guard<std::mutex> lock(mutex_);
    Print(output_.out, line);
  }

  // Read without mutex_, so the main loop's predicate never waits on log traffic.
  bool finished() const { return finishedFlag_.load(); }
  std::vector<std::string> transcript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transcript_;
  }
  std::string resultLine() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resultLine_;
  }
  std::string firstException() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstException_;
  }
  std::string leak() const {
    std::lock_guard<std::mutex> lock(leakMutex_);
    return leak_;
  }

 private:
  // An unset output callback silently drops the line.
  static void Print(const std::function<void(std::string_view)>& to, std::string_view line) {
    if (to) to(line);
  }
  // Under mutex_: later lines are not the transcript any more.
  void Finish() {
    finished_ = true;
    finishedFlag_ = true;
    // Posts an empty task to the main loop so a loop waiting in runUntil wakes and re-checks
    // finished().
    foundation::RunLoop::Main()->perform([] {});
  }

  const VoiceScriptOutput& output_;
  const KeyLeakScanner& scanner_;
  mutable std::mutex mutex_;
  bool finished_ = false;
  std::atomic<bool> finishedFlag_{false};
  std::vector<std::string> transcript_;
  std::string resultLine_;
  std::string firstException_;
  mutable std::mutex leakMutex_;
  std::string leak_;
};

class WebRtcLogScanner final : public rtc::LogSink {
 public:
  explicit WebRtcLogScanner(RunState& state) : state_(state) {}
  void OnLogMessage(const std::string& message) override { state_.Scan(message, "a WebRTC log line"); }

 private:
  RunState& state_;
};

// The scenario object the script finds as __scenario; it holds the keys, so
// it is only ever evaluated, never printed.
std::string ScenarioSource(uint16_t port, const std::vector<std::vector<uint8_t>>& keys, bool video) {
  // One entry per key, with ids u1, u2 and so on and the SSRC at the same index. keys has one
  // entry per kVoiceScriptSsrcs element, so the index stays in range. With two keys this gives
  // {"id":"u1",...},{"id":"u2",...}.
  std::string users;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) users += ",";
    users += "{\"id\":\"u" + std::to_string(i + 1) + "\",\"ssrc\":" +
             std::to_string(kVoiceScriptSsrcs[i]) + ",\"key\":[" + JoinBytes(keys[i], ",") + "]}";
  }
  return "var __scenario = {\"port\":" + std::to_string(port) + ",\"users\":[" + users +
         "],\"video\":" + (video ? "true" : "false") +
         ",\"rootTag\":" + std::to_string(kRootTag) + "};";
}

bool ReadScript(const std::string& path, std::string* source, std::string* error) {
  std::string why;
  std::optional<std::string> text = foundation::ReadFile(path, &why);
  if (!text) {
    *error = "cannot read the script " + path + ": " + why;
    return false;
  }
  *source = std::move(*text);
  return true;
}

// The relay's counters: no decryption failure, and (unless it was silent)
// media both ways.
void CheckRelay(const Json::Value& report, bool silent, std::vector<std::string>* failures) {
  // Any non-zero count of either counter is a failure, silent relay or not.
  for (const char* key : {"decryptionFailures", "oversizedDatagrams"}) {
    if (report[key].asUInt64() != 0) {
      failures->push_back("the relay counted " + report[key].asString() + " " + key);
    }
  }
  // A silent relay forwards nothing, so the direction checks would always fail.
  if (silent) return;
  const std::string a = std::to_string(kVoiceScriptSsrcs[0]);
  const std::string b = std::to_string(kVoiceScriptSsrcs[1]);
  // The direction keys are built from the first two SSRCs. With SSRCs 111 and 222 they are
  // "111>222" and "222>111", and each must show at least one forwarded RTP packet.
  for (const std::string& direction : {a + ">" + b, b + ">" + a}) {
    if (report["relay"]["directions"][direction]["rtpForwarded"].asUInt64() == 0) {
      failures->push_back("the relay forwarded no media " + direction +
                          " (a script that makes no call wants --relay-silent)");
    }
  }
}

}  // namespace

VoiceScriptResult RunVoiceScript(const VoiceScriptOptions& options, const VoiceScriptOutput& output) {
  VoiceScriptResult result;
  KeyLeakScanner scanner;
  RunState state(output, scanner);
  // Before there are keys there is nothing to check for a leak.
  bool keysMade = false;
  // Every return goes through here. The key-leak-check line appears only once keys exist, and
  // RESULT carries the first failure. Both lines pass through Say, so they are scanned as well.
  auto verdict = [&] {
    result.transcript = state.transcript();
    const std::string leak = state.leak();
    if (keysMade) state.Say(leak.empty() ? "key-leak-check: ok" : "key-leak-check: fail: " + leak);
    result.ok = result.failures.empty();
    state.Say(result.ok ? "RESULT ok" : "RESULT fail: " + result.failures.front());
    return result;
  };

  std::string source;
  std::string error;
  if (!ReadScript(options.scriptPath, &source, &error)) {
    result.failures.push_back(error);
    return verdict();
  }
  // A negative return means libsodium failed to initialise, and the key generation below needs it.
  if (sodium_init() < 0) {
    result.failures.push_back("libsodium did not start");
    return verdict();
  }
  std::vector<std::vector<uint8_t>> keys;
  // Each key is registered with the scanner as soon as it exists, before it reaches the relay or
  // the script.
  for (size_t i = 0; i < std::size(kVoiceScriptSsrcs); ++i) {
    keys.push_back(FreshKey());
    scanner.AddKey("the key of u" + std::to_string(i + 1), keys.back());
  }
  keysMade = true;

  VoiceServerOptions relayOptions;
  relayOptions.relay = true;
  relayOptions.mode = kMode;
  for (size_t i = 0; i < keys.size(); ++i) relayOptions.peerKeys[kVoiceScriptSsrcs[i]] = keys[i];
  relayOptions.faults.silent = options.relaySilent;
  // The relay outlives the script's deadline by the grace period. For example, 20 seconds becomes
  // (20 + grace) * 1000 ms.
  relayOptions.durationMs = (options.seconds + kVoiceScriptRelayGraceSeconds) * 1000;
  VoiceServer relay(std::move(relayOptions));
  if (!relay.Start(&error)) {
    result.failures.push_back("relay: " + error);
    return verdict();
  }

  // The sinks are installed before the bridge and engine start, so every line they log is scanned.
  foundation::SetLogSink(
      [&state](foundation::LogLevel level, std::string_view line) { state.OnLog(level, line); });
  WebRtcLogScanner webrtcScanner(state);
  // Every line WebRTC writes, the verbose ones included, is scanned.
  rtc::LogMessage::AddLogToStream(&webrtcScanner, rtc::LS_VERBOSE);
  cvn::SetVoiceLibraryFactory(cvn::MakeSyntheticVoiceLibraryFactory(OneCamera()));

  // The view layer: a root in a window, where UIManager.createView puts the
  // script's views (the video renderers).
  std::shared_ptr<ui::Window> window = ui::Make<ui::Window>();
  window->makeKeyAndVisible();
  std::shared_ptr<ui::View> root = ui::Make<ui::View>();
  root->setFrame(window->bounds());
  window->addSubview(root);

  std::vector<std::string> modules = {"VoiceEngine", "UIManager", "ViewManager",
                                      "CVNVideoRendererManager"};
  modules.insert(modules.end(), options.extraModules.begin(), options.extraModules.end());
  std::shared_ptr<bridge::Bridge> bridge = bridge::Bridge::Create({"", foundation::Value(), modules});
  bridge->start();
  std::shared_ptr<ui::ScriptViewHost> host = ui::Make<ui::ScriptViewHost>(bridge);
  // This is the same tag the scenario publishes as rootTag, so the script's root views land in
  // this window.
  host->bindRoot(kRootTag, root);
  bridge->moduleAs<bridge::UIManagerModule>("UIManager")->setViewHost(host);
  // Runs before the runtime starts, so the caller sees the bridge before any script code.
  if (options.onBridgeStarted) options.onBridgeStarted(bridge);
  bridge::ScriptRuntimeOptions runtimeOptions;
  runtimeOptions.onException = [&state](const bridge::ScriptException& e) { state.OnException(e); };
  std::shared_ptr<bridge::ScriptRuntime> runtime = bridge::ScriptRuntime::Start(bridge, runtimeOptions);
  runtime->evaluate(ScenarioSource(relay.port(), keys, options.video), "scenario.js");
  // The local key vectors are wiped once the scenario has been evaluated; nothing below reads
  // them.
  for (auto& key : keys) sodium_memzero(key.data(), key.size());
  runtime->evaluate(std::move(source), options.scriptPath);

  // Returns false when the deadline passed without finished(); an exception also counts as
  // finished.
  const bool ended = foundation::RunLoop::Main()->runUntil([&] { return state.finished(); },
                                                           std::chrono::seconds(options.seconds));

  // The script first (nothing more reaches the module), then the bridge: the
  // module lets go of its connections, and with the bridge the engine goes.
  runtime->invalidate();
  // What the script asked for before its end still reaches the module.
  foundation::RunLoop::Main()->runPending();
  bridge->invalidate();
  const bool invalidated = bridge->waitUntilInvalidated(kInvalidationLimit);
  // The log sinks are removed only after teardown, so teardown's lines are still scanned. The
  // relay stops last, so its report covers the whole run.
  runtime.reset();
  bridge.reset();
  host.reset();
  root.reset();
  window.reset();
  cvn::SetVoiceLibraryFactory(nullptr);
  rtc::LogMessage::RemoveLogToStream(&webrtcScanner);
  foundation::SetLogSink(nullptr);
  relay.Stop();

  if (std::string exception = state.firstException(); !exception.empty()) {
    result.failures.push_back("script exception: " + exception);
  }
  const std::string resultLine = state.resultLine();
  // After an exception, ended is true but resultLine is empty, so only the exception is reported.
  // "RESULT fail: x" becomes "the script reported RESULT fail: x".
  if (!ended) {
    result.failures.push_back("no RESULT line within " + std::to_string(options.seconds) + " s");
  } else if (!resultLine.empty() && resultLine != "RESULT ok") {
    result.failures.push_back("the script reported " + resultLine);
  }
  if (!invalidated) {
    result.failures.push_back("the bridge's invalidation did not complete within " +
                              std::to_string(kInvalidationLimit / 1s) + " s");
  }
  // What the run leaves behind is scanned too.
  const Json::Value report = relay.Report();
  // The report is scanned as serialized JSON text.
  state.Scan(Json::writeString(Json::StreamWriterBuilder(), report), "the relay's report");
  if (std::string leak = state.leak(); !leak.empty()) {
    result.failures.push_back("a key leaked: " + leak);
  }
  if (::media::AudioSession::Shared().IsActive()) {
    result.failures.push_back("the audio session is still active");
  }
  CheckRelay(report, options.relaySilent, &result.failures);
  // The order of failures matters: the first becomes the RESULT line.
  return verdict();
}

std::string VoiceScriptUsage() {
  return "usage: corvane_voice_script <script.js> [--relay-silent] [--video] [--seconds N]\n"
         "  --relay-silent  the relay answers nothing\n"
         "  --video         __scenario.video is true\n"
         "  --seconds N     the script's deadline, 1 to " +
         std::to_string(kMaxVoiceScriptSeconds) + " (default 20)\n";
}

bool ParseVoiceScriptArguments(const std::vector<std::string>& args, VoiceScriptOptions* options,
                               bool* help, std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--relay-silent") {
      options->relaySilent = true;
    } else if (arg == "--video") {
      options->video = true;
    } else if (arg == "--seconds") {
      long long seconds = 0;
      // The value must be present and within 1 to kMaxVoiceScriptSeconds; the error quotes the
      // value when one was given.
      if (i + 1 >= args.size() ||
          !ParseNumberArgument(args[i + 1].c_str(), 1, kMaxVoiceScriptSeconds, &seconds)) {
        *error = "--seconds takes a whole number from 1 to " + std::to_string(kMaxVoiceScriptSeconds) +
                 (i + 1 < args.size() ? ", not " + args[i + 1] : "");
        return false;
      }
      options->seconds = static_cast<int>(seconds);
      ++i;
    } else if (arg.starts_with("-")) {
      *error = "unknown option " + arg;
      return false;
    } else if (options->scriptPath.empty()) {
      options->scriptPath = arg;
    } else {
      *error = "one script only, got " + arg + " after " + options->scriptPath;
      return false;
    }
  }
  // With help, a missing script is not an error.
  if (!*help && options->scriptPath.empty()) {
    *error = "the script is missing";
    return false;
  }
  return true;
}

}  // namespace corvane::tools
