// Received websocket frames on a compressed socket, as the websocket module
// hands them to the compression module's content handler. Input: one byte
// choosing the message cap (0: the module's own), then frames, each a 2-byte
// little-endian header (top bit: a text frame; the rest: the length, cut to
// what is left) and its bytes. Every message must reach the script as valid
// UTF-8 no longer than the cap (longer only by its replacements of invalid
// bytes), or as nothing once the socket was reported failed; the output buffer stays within its growth bound of the cap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/modules/compression_manager.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/log.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using bridge::Value;

constexpr int64_t kSocket = 1;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsStrictUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// Stands in for the script: checks each event as it crosses, on the
// websocket module's queue.
class Script : public bridge::ScriptSink {
 public:
  std::shared_ptr<cvn::CVNCompressionManager> manager;
  size_t cap = 0;
  std::vector<bridge::WebSocketMessage> frames;
  bool failed = false;
  size_t messages = 0;

  void invokeCallback(int64_t, Value) override {}
  void emitEvent(const std::string& module, const std::string& event, Value body) override {
    FUZZ_CHECK(module == "WebSocketModule");
    FUZZ_CHECK(body["id"].toInt64() == kSocket);
    if (event == "websocketFailed") {
      FUZZ_CHECK(!failed);  // reported once; later messages are dropped
      failed = true;
      return;
    }
    FUZZ_CHECK(event == "websocketMessage");
    FUZZ_CHECK(messages < frames.size());
    const bridge::WebSocketMessage& frame = frames[messages++];
    const Value data = body["data"];
    if (!frame.binary) {
      // Text frames pass unchanged (invalid bytes replaced).
      FUZZ_CHECK(data == Value(frame.data));
      return;
    }
    if (data.isNull()) {
      FUZZ_CHECK(failed);
    } else {
      FUZZ_CHECK(body["type"].toString() == "text");
      const std::string* text = data.string();
      FUZZ_CHECK(text != nullptr);
      FUZZ_CHECK(IsStrictUtf8(*text));
      // Only a replacement (three bytes for at least one) may lengthen it
      // past the cap: valid text is held to the cap itself.
      size_t replacements = 0;
      for (size_t at = text->find("\xEF\xBF\xBD"); at != std::string::npos;
           at = text->find("\xEF\xBF\xBD", at + 3)) {
        ++replacements;
      }
      FUZZ_CHECK(text->size() <= cap + 2 * replacements);
    }
    if (cvn::ZlibSocketStream* s = manager->getZlibStreamForSocketId(kSocket)) {
      FUZZ_CHECK(s->broken == failed);
      FUZZ_CHECK(s->output.capacity() <= 2 * (cap + 1));
    }
  }
};

struct Setup {
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<bridge::WebSocketModule> webSocket;
  std::shared_ptr<cvn::CVNCompressionManager> manager;
  std::shared_ptr<foundation::Queue> queue;
  std::shared_ptr<Script> script = std::make_shared<Script>();

  Setup() {
    bridge = bridge::Bridge::Create({"", Value(), {"WebSocketModule", "CVNCompressionManager"}});
    bridge->start();
    bridge->setScriptSink(script);
    webSocket = bridge->moduleAs<bridge::WebSocketModule>("WebSocketModule");
    manager = bridge->moduleAs<cvn::CVNCompressionManager>("CVNCompressionManager");
    queue = bridge->methodQueueOf("WebSocketModule");
    script->manager = manager;
  }
};

}  // namespace

CORVANE_FUZZ_TARGET(websocket_inflate) {
  static Setup setup;  // the bridge lives for the whole program
  if (size == 0) return;
  foundation::SetLogSink([](foundation::LogLevel, std::string_view) {});
  Script& script = *setup.script;
  const size_t cap = data[0] == 0 ? cvn::CVNCompressionManager::kDefaultMaxMessageBytes
                                  : size_t{data[0]} * 1024;
  std::vector<bridge::WebSocketMessage> frames;
  for (size_t at = 1; size - at >= 2;) {
    const unsigned header = data[at] | data[at + 1] << 8;
    at += 2;
    const size_t length = std::min<size_t>(header & 0x7FFF, size - at);
    frames.push_back(
        {(header & 0x8000) == 0, std::string(reinterpret_cast<const char*>(data + at), length)});
    at += length;
  }
  setup.queue->sync([&] {
    script.cap = cap;
    script.frames = frames;
    script.failed = false;
    script.messages = 0;
    setup.manager->setMaxMessageBytes(cap);
    setup.manager->enableZlibStreamSupport(kSocket);
  });
  for (bridge::WebSocketMessage& frame : frames)
    setup.webSocket->deliverMessage(kSocket, std::move(frame));
  setup.queue->sync([&] {
    FUZZ_CHECK(script.messages == script.frames.size());
    setup.manager->disableZlibStreamSupport(kSocket);
  });
  foundation::SetLogSink(nullptr);
}
