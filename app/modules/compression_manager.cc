#include "app/modules/compression_manager.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"

namespace cvn {

using bridge::Value;
using foundation::Log;
using foundation::LogLevel;

CORVANE_REGISTER_MODULE(CVNCompressionManager, "CVNCompressionManager");

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kLinearStep = 65536;
constexpr std::string_view kWebSocketModule = "WebSocketModule";

std::string SocketText(int64_t socketId) { return std::to_string(socketId); }

std::string ZlibMessage(const z_stream& z, int result) {
  return z.msg ? z.msg : zError(result);
}

// Fresh memory costs a page fault for every 4 KiB first written. Blocks of
// 32 MiB and more always come fresh from the kernel (the C library maps
// them directly), so for those ask it to map 2 MiB at a time; it may
// decline. Smaller blocks are usually reused memory: left alone.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kFreshBlock = size_t{32} << 20;

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

uintptr_t RoundDown(uintptr_t n, size_t unit) { return n & ~(uintptr_t{unit} - 1); }

// The whole huge pages inside the block.
void AdviseInterior(char* data, size_t size) {
  auto begin = RoundDown(reinterpret_cast<uintptr_t>(data) + kHugePage - 1, kHugePage);
  auto end = RoundDown(reinterpret_cast<uintptr_t>(data) + size, kHugePage);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The C library maps a large block as one mapping of whole pages, with its
// bookkeeping in the 16 bytes before the block; a block 32 bytes short of a
// whole number of huge pages fills such a mapping exactly. The kernel
// places a mapping of whole huge pages on a huge-page boundary, so the block
// can be huge pages from its first byte.
constexpr size_t kBlockOverhead = 32;

// Reserves at least `size` bytes of text. A text whose mapping would be
// 32 MiB or more (the largest the module accepts, at its cap, is 1023 bytes
// short of 32 MiB: a mapping of exactly 32 MiB) gets the whole of a
// huge-page-sized mapping, advised for huge pages; the first huge page,
// which the library's bookkeeping already touched with a small page, is
// made one in place (content kept). Where the memory is laid out otherwise
// this only costs the advice.
void ReserveText(std::string& text, size_t size) {
  const size_t mapping = (size + 1 + kBlockOverhead + kHugePage - 1) / kHugePage * kHugePage;
  if (mapping < kFreshBlock) {
    text.reserve(size);
    return;
  }
  text.reserve(mapping - kBlockOverhead - 1);  // - 1: the string's terminator
  auto first = RoundDown(reinterpret_cast<uintptr_t>(text.data()), kPage);
  auto end = RoundDown(reinterpret_cast<uintptr_t>(text.data()) + text.capacity() + 1, kPage);
  if (first % kHugePage != 0 || end - first < kHugePage) {
    AdviseInterior(text.data(), text.capacity());
    return;
  }
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(first), kHugePage, MADV_COLLAPSE);
}

// The script's copy of the inflated text, in memory of its own.
std::string CopyOut(const char* data, size_t size) {
  std::string text;
  ReserveText(text, size);
  text.append(data, size);
  return text;
}

// Makes `text` `size` bytes long, the new bytes zero (they are written over
// next); room for at least `room` when it must grow, and at least double the
// old room. False when memory runs out.
bool ExtendText(std::string& text, size_t size, size_t room) {
  try {
    if (size > text.capacity()) {
      std::string grown;
      ReserveText(grown, std::max({size, room, 2 * text.capacity()}));
      grown.append(text);
      text.swap(grown);
    }
    text.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

size_t InitialInflateBufferLength(size_t compressedLength) {
  size_t doubled = compressedLength > SIZE_MAX / 2 - kPage ? SIZE_MAX / 2 : 2 * compressedLength;
  size_t rounded = (doubled + kPage - 1) / kPage * kPage;
  return std::max(kPage, rounded);
}

size_t GrownInflateBufferLength(size_t length) {
  return length + std::min(length > SIZE_MAX / 2 ? SIZE_MAX / 2 : 2 * length, kLinearStep);
}

bool InflateOutput::reserve(size_t length) {
  if (length <= capacity_) return true;
  size_t capacity = std::max(length, capacity_ > SIZE_MAX / 2 ? length : 2 * capacity_);
  if (capacity < kFreshBlock || capacity_ >= kFreshBlock) {
    // realloc keeps the bytes and, from a block of fresh memory on, moves
    // its pages instead of copying them; nothing is zero-filled.
    void* grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    if (capacity_ >= kFreshBlock) AdviseInterior(data_, capacity_);
    return true;
  }
  // The first block of fresh memory: advised for huge pages before the old
  // bytes are copied in, or the copy faults it in page by page.
  char* grown = static_cast<char*>(std::malloc(capacity));
  if (!grown) return false;
  AdviseInterior(grown, capacity);
  if (data_) std::memcpy(grown, data_, capacity_);
  std::free(data_);
  data_ = grown;
  capacity_ = capacity;
  return true;
}

void InflateOutput::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

Value CVNCompressionManagerContentHandler::processMessage(const bridge::WebSocketMessage& message,
                                                          int64_t socketId, std::string* type) {
  auto manager = compressionManager_.lock();
  if (!manager) return Value();
  if (!manager->getZlibStreamForSocketId(socketId)) {
    Log(LogLevel::kError, "Attempted to process a compressed message for socketID=" +
                              SocketText(socketId) + " with no zlib stream registered.");
    return Value();
  }
  if (!message.binary) {
    *type = "text";
    return Value(message.data);
  }
  return manager->inflateMessage(socketId, message.data, type);
}

CVNCompressionManager::CVNCompressionManager() {
  exportMethod("enableZlibStreamSupport", {bridge::Arg::kInteger},
               [this](const bridge::Arguments& a) { enableZlibStreamSupport(a.integer(0)); });
  exportMethod("disableZlibStreamSupport", {bridge::Arg::kInteger},
               [this](const bridge::Arguments& a) { disableZlibStreamSupport(a.integer(0)); });
}

CVNCompressionManager::~CVNCompressionManager() {
  for (auto& [id, s] : inflaters_) {
    if (!s->broken) inflateEnd(&s->stream);
  }
}

std::shared_ptr<foundation::Queue> CVNCompressionManager::methodQueue() {
  auto b = bridge();
  return b ? b->methodQueueOf(kWebSocketModule) : nullptr;
}

void CVNCompressionManager::invalidate() {
  auto webSocket = webSocket_.lock();
  for (auto& [id, s] : inflaters_) {
    if (!s->broken) inflateEnd(&s->stream);
    if (webSocket) webSocket->setContentHandler(id, nullptr);
  }
  inflaters_.clear();
}

void CVNCompressionManager::setStreamAllocator(alloc_func alloc, free_func free, void* opaque) {
  alloc_ = alloc;
  free_ = free;
  opaque_ = opaque;
}

void CVNCompressionManager::enableZlibStreamSupport(int64_t socketId) {
  Log(LogLevel::kInfo, "Enabling zlib stream support for socketId=" + SocketText(socketId));
  auto s = std::make_unique<ZlibSocketStream>();
  s->stream.zalloc = alloc_;
  s->stream.zfree = free_;
  s->stream.opaque = opaque_;
  int result = inflateInit(&s->stream);
  if (result != Z_OK) {
    Log(LogLevel::kError, "Failed to start a zlib stream for socketId=" + SocketText(socketId) +
                              ": " + ZlibMessage(s->stream, result));
    return;
  }
  auto webSocket = webSocket_.lock();
  if (!webSocket) {
    auto b = bridge();
    webSocket = b ? b->moduleAs<bridge::WebSocketModule>(kWebSocketModule) : nullptr;
    webSocket_ = webSocket;
  }
  if (!webSocket) {
    Log(LogLevel::kError, "No websocket module to decompress socketId=" + SocketText(socketId));
    inflateEnd(&s->stream);
    return;
  }
  // A second enable replaces the stream; the old one is ended, not leaked.
  auto& slot = inflaters_[socketId];
  if (slot && !slot->broken) inflateEnd(&slot->stream);
  slot = std::move(s);
  if (!contentHandler_) {
    contentHandler_ = std::make_shared<CVNCompressionManagerContentHandler>(
        std::static_pointer_cast<CVNCompressionManager>(shared_from_this()));
  }
  webSocket->setContentHandler(socketId, contentHandler_);
}

void CVNCompressionManager::disableZlibStreamSupport(int64_t socketId) {
  Log(LogLevel::kInfo, "Disabling zlib stream support for socketId=" + SocketText(socketId));
  auto it = inflaters_.find(socketId);
  if (it == inflaters_.end()) return;
  if (!it->second->broken) inflateEnd(&it->second->stream);
  inflaters_.erase(it);
  if (auto webSocket = webSocket_.lock()) webSocket->setContentHandler(socketId, nullptr);
}

ZlibSocketStream* CVNCompressionManager::getZlibStreamForSocketId(int64_t socketId) {
  auto it = inflaters_.find(socketId);
  return it == inflaters_.end() ? nullptr : it->second.get();
}

void CVNCompressionManager::fail(int64_t socketId, ZlibSocketStream& s, const std::string& reason) {
  // Names the socket and zlib's reason, never the data.
  std::string line = "Inflating a message for socketId=" + SocketText(socketId) + " failed: " + reason;
  Log(LogLevel::kError, line);
  inflateEnd(&s.stream);
  s.broken = true;
  s.output.release();
  if (auto webSocket = webSocket_.lock()) webSocket->reportFailure(socketId, line);
}

Value CVNCompressionManager::inflateMessage(int64_t socketId, std::string_view data,
                                            std::string* type) {
  ZlibSocketStream* found = getZlibStreamForSocketId(socketId);
  if (!found) return Value();
  ZlibSocketStream& s = *found;
  if (s.broken) {
    ++s.droppedMessages;
    return Value();
  }
  s.pendingRelease = 0;
  if (data.size() > UINT_MAX) {
    fail(socketId, s, "message too large");
    return Value();
  }
  z_stream& z = s.stream;
  // One byte past the cap tells "exactly the cap" from "more than the cap".
  const size_t limit = maxMessageBytes_ + 1;
  size_t length = std::min(InitialInflateBufferLength(data.size()), limit);
  // A long text is likely followed by one as long: room for that, and some,
  // in the delivered text itself. Untouched room of a large block costs no
  // memory.
  const bool direct = s.lastTextBytes >= kDirectTextBytes;
  const size_t expected =
      direct ? std::min(limit, s.lastTextBytes + s.lastTextBytes / 8 + kInflateWindow) : 0;
  std::string text;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.total_out = 0;
  size_t total = 0;
  size_t checked = 0;  // the prefix known to be valid UTF-8
  bool valid = true;
  for (;;) {
    // Grow only once the output space is used up: with space left, zlib has
    // flushed everything it holds.
    if (total == length) {
      if (length >= limit) {
        fail(socketId, s, "message inflates to more than " + std::to_string(maxMessageBytes_) +
                              " bytes");
        return Value();
      }
      length = std::min(GrownInflateBufferLength(length), limit);
    }
    const size_t end = std::min(length, total + kInflateWindow);
    char* out = nullptr;
    if (direct) {
      if (ExtendText(text, end, expected)) out = text.data();
    } else if (s.output.reserve(end)) {
      out = s.output.data();
    }
    if (!out) {
      fail(socketId, s, "out of memory");
      return Value();
    }
    z.next_out = reinterpret_cast<Bytef*>(out + total);
    z.avail_out = static_cast<uInt>(end - total);
    const uInt inBefore = z.avail_in;
    const uInt outBefore = z.avail_out;
    int result = inflate(&z, Z_SYNC_FLUSH);
    total += outBefore - z.avail_out;
    if (valid) {
      checked += foundation::ValidUtf8Length(std::string_view(out + checked, total - checked));
      valid = total - checked < 4;  // else not a sequence cut by the window's end
    }
    if (result == Z_STREAM_END) {
      // The sender finished its stream; the next bytes start a new one.
      inflateReset(&z);
      if (z.avail_in == 0) break;
      continue;
    }
    if (result == Z_BUF_ERROR) break;  // no progress possible: all input used
    if (result != Z_OK) {
      fail(socketId, s, ZlibMessage(z, result));
      return Value();
    }
    if (z.avail_in == 0 && z.avail_out > 0) break;
    if (z.avail_in == inBefore && z.avail_out == outBefore) break;
  }
  if (total > maxMessageBytes_) {
    fail(socketId, s, "message inflates to more than " + std::to_string(maxMessageBytes_) +
                          " bytes");
    return Value();
  }
  valid = valid && checked == total;
  // Escapes (up to six bytes for one) or replacements (three) may still make
  // the event too long to cross. Replacements are counted before the text
  // is made: invalid text would otherwise take three times its length only
  // to be refused.
  const size_t room = kDefaultMaxMessageBytes;
  if (!valid && total > room / 3) {
    const char* inflated = direct ? text.data() : s.output.data();
    const size_t replaced =
        checked + foundation::SanitizedUtf8Length(std::string_view(inflated + checked, total - checked));
    if (replaced > room) {
      fail(socketId, s, "message of " + std::to_string(replaced) +
                            " bytes once invalid UTF-8 is replaced cannot reach the script (at most " +
                            std::to_string(room) + ")");
      return Value();
    }
  }
  *type = "text";
  if (!direct) {
    text = CopyOut(s.output.data(), total);
  } else if (total < text.capacity() / 2) {
    text = CopyOut(text.data(), total);  // far shorter than foreseen: not held at that size
  } else {
    text.resize(total);
  }
  s.lastTextBytes = total;
  // The value replaces invalid bytes by U+FFFD.
  Value value = valid ? Value::FromValidUtf8(std::move(text)) : Value(std::move(text));
  // Only text this long can need counting.
  if (total > room / 6) {
    const size_t json = foundation::JsonStringLength(*value.string());
    if (json > room) {
      fail(socketId, s, "message of " + std::to_string(json) +
                            " bytes as JSON cannot reach the script (at most " +
                            std::to_string(room) + ")");
      return Value();
    }
  }
  if (!valid && !s.reportedInvalidUtf8) {
    s.reportedInvalidUtf8 = true;
    Log(LogLevel::kWarning, "Inflated text for socketId=" + SocketText(socketId) +
                                " is not valid UTF-8; invalid bytes replaced");
  }
  if (s.output.capacity() > kKeptOutputCapacity) releaseWhenIdle(socketId, s);
  return value;
}

void CVNCompressionManager::releaseWhenIdle(int64_t socketId, ZlibSocketStream& s) {
  auto b = bridge();
  auto queue = b ? b->methodQueueOf(kWebSocketModule) : nullptr;
  if (!queue) {
    s.output.release();
    return;
  }
  s.pendingRelease = ++lastRelease_;
  std::weak_ptr<Module> weak = weak_from_this();
  queue->after(kIdleRelease, [weak, socketId, id = s.pendingRelease] {
    auto self = std::static_pointer_cast<CVNCompressionManager>(weak.lock());
    if (!self) return;
    ZlibSocketStream* stream = self->getZlibStreamForSocketId(socketId);
    if (stream && stream->pendingRelease == id) {
      stream->output.release();
      stream->pendingRelease = 0;
    }
  });
}

}  // namespace cvn
