#pragma once

#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bridge/framework_modules.h"
#include "platform/foundation/json_text.h"
#include "platform/bridge/module.h"

namespace cvn {

// The inflate output buffer's length schedule: the first length from the
// compressed length L, then the length after output space ran out.
size_t InitialInflateBufferLength(size_t compressedLength);  // max(4096, 2L up to 4096s)
size_t GrownInflateBufferLength(size_t length);               // n + min(2n, 65536)

// Output bytes of one socket, reused across its messages. Only the capacity
// grows (geometrically, never zero-filled); the schedule above decides how
// much of it each inflate call may fill.
class InflateOutput {
 public:
  InflateOutput() = default;
  InflateOutput(const InflateOutput&) = delete;
  InflateOutput& operator=(const InflateOutput&) = delete;
  ~InflateOutput() { release(); }

  // Makes room for `length` bytes, keeping what is there. False when memory
  // runs out (the old bytes stay).
  bool reserve(size_t length);
  void release();
  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// One socket's zlib stream and what the manager knows about it.
struct ZlibSocketStream {
  z_stream stream{};
  // Ended after a failure: later messages are dropped (counted) until the
  // socket is enabled again.
  bool broken = false;
  uint64_t droppedMessages = 0;
  bool reportedInvalidUtf8 = false;
  // The length of the last text delivered: what the next one likely needs.
  size_t lastTextBytes = 0;
  InflateOutput output;
  // The id of the release planned for a large idle buffer (0: none); a new
  // message cancels it.
  uint64_t pendingRelease = 0;
};

class CVNCompressionManager;

// The one content handler the manager installs for every compressed socket;
// it reaches the streams through the manager (held weakly).
class CVNCompressionManagerContentHandler : public bridge::WebSocketContentHandler {
 public:
  explicit CVNCompressionManagerContentHandler(std::weak_ptr<CVNCompressionManager> manager)
      : compressionManager_(std::move(manager)) {}
  // On the websocket module's queue.
  bridge::Value processMessage(const bridge::WebSocketMessage& message, int64_t socketId,
                               std::string* type) override;

 private:
  std::weak_ptr<CVNCompressionManager> compressionManager_;
};

// "CVNCompressionManager": one zlib inflate stream per compressed socket.
// Every binary message of such a socket is the next piece of its stream and
// reaches the script as text. Everything runs on the websocket module's
// method queue (enabling, disabling and every message), so no lock is needed.
class CVNCompressionManager : public bridge::Module {
 public:
  // Room in an event's JSON text for everything but the inflated text.
  static constexpr size_t kEventEnvelopeBytes = 1024;
  // Text reaches the script only when its event's JSON text fits the
  // bridge's crossing limit: inflation stops there, and longer text fails
  // the socket ("websocketFailed") rather than being dropped in silence.
  static constexpr size_t kDefaultMaxMessageBytes =
      foundation::JsonOptions::kDefaultMaxBytes - kEventEnvelopeBytes;
  // A buffer above this is given back once its socket has had no message
  // for kIdleRelease; back-to-back large messages keep it (fresh memory
  // costs a page fault per 4 KiB written).
  static constexpr size_t kKeptOutputCapacity = size_t{1} << 20;
  static constexpr foundation::Duration kIdleRelease = std::chrono::seconds(1);
  // After a text this long the next one is inflated straight into the text
  // delivered (sized from the last one), not into the buffer and copied.
  static constexpr size_t kDirectTextBytes = size_t{1} << 20;
  // Inflate calls fill at most this much, so each piece is checked as UTF-8
  // while it is still in the cache.
  static constexpr size_t kInflateWindow = size_t{256} << 10;

  CVNCompressionManager();
  ~CVNCompressionManager() override;

  bool requiresMainQueueSetup() const override { return true; }
  std::shared_ptr<foundation::Queue> methodQueue() override;
  void invalidate() override;

  // Method queue only.
  void enableZlibStreamSupport(int64_t socketId);
  void disableZlibStreamSupport(int64_t socketId);
  // The socket's stream record, or null.
  ZlibSocketStream* getZlibStreamForSocketId(int64_t socketId);
  // Inflates one message of the socket; null when it cannot be read.
  bridge::Value inflateMessage(int64_t socketId, std::string_view data, std::string* type);

  // The shared handler (null before the first enable).
  std::shared_ptr<CVNCompressionManagerContentHandler> contentHandler() const {
    return contentHandler_;
  }
  // A message inflating to more than this is treated as corrupt.
  void setMaxMessageBytes(size_t bytes) { maxMessageBytes_ = bytes; }
  // Test hook: the allocator of streams made from now on (zlib's when null).
  void setStreamAllocator(alloc_func alloc, free_func free, void* opaque);

 private:
  void fail(int64_t socketId, ZlibSocketStream& s, const std::string& reason);
  void releaseWhenIdle(int64_t socketId, ZlibSocketStream& s);

  // Method queue only. The handler is shared by every socket; it is made at
  // the first enable, once the manager can hand out a weak reference to itself.
  std::shared_ptr<CVNCompressionManagerContentHandler> contentHandler_;
  std::weak_ptr<bridge::WebSocketModule> webSocket_;
  std::map<int64_t, std::unique_ptr<ZlibSocketStream>> inflaters_;
  size_t maxMessageBytes_ = kDefaultMaxMessageBytes;
  uint64_t lastRelease_ = 0;
  alloc_func alloc_ = nullptr;
  free_func free_ = nullptr;
  void* opaque_ = nullptr;
};

}  // namespace cvn
