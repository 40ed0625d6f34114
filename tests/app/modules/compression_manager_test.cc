/*
 * Drives CVNCompressionManager through a live bridge. Each test enables zlib stream support for a
 * socket id by a script call, hands compressed frames to WebSocketModule as if they came off the
 * wire, and reads the websocketMessage and websocketFailed events that the script driver recorded.
 * The fixture adds one expected record per delivered message, plus any failure events the caller
 * names, and returns only the records past the last batch. Manager state is read or changed inside
 * sync blocks on the WebSocketModule method queue, and that state includes the stream allocator,
 * the size cap and each socket's stream. Two free tests check the buffer-length schedule and the
 * fixture's text helpers on their own.
 */
#include "app/modules/compression_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "tests/app/app_test_support.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/resident_memory.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using bridge::Bridge;
using bridge::ScriptDriver;
using bridge::Value;
using bridge::WebSocketModule;
using corvane::testing::PlatformLogCapture;
using corvane::testing::ResidentPeakGrowth;
using foundation::MakeArray;
using foundation::MakeDictionary;
using testing::Deflater;

// The default limit for waiting on records, on teardown and in polling loops.
constexpr foundation::Duration kLimit = 10s;
// Megabytes of text through the driver: slow under ThreadSanitizer on a
// loaded machine.
constexpr foundation::Duration kLongTextLimit = 120s;

TEST(CompressionBufferLengthTest, ScheduleFromTheCompressedLength) {
  // The expected pairs fit twice the compressed length, rounded up to a multiple of 4096 and never
  // below 4096. For example, 2049 doubles to 4098 and rounds up to 8192, and 100000 doubles to
  // 200000 and rounds up to 49 × 4096 = 200704.
  const std::pair<size_t, size_t> first[] = {{0, 4096}, {1, 4096}, {2048, 4096}, {2049, 8192},
                                             {4096, 8192}, {100000, 200704}};
  for (auto [compressed, length] : first) {
    EXPECT_EQ(InitialInflateBufferLength(compressed), length) << compressed;
  }
  // Each step grows from the previous length. It triples while that adds less than 65536 bytes and
  // otherwise adds 65536: 4096 → 12288 → 36864, then 36864 + 65536 = 102400 rather than 110592,
  // then +65536 again.
  std::vector<size_t> grown = {4096};
  while (grown.size() < 6) grown.push_back(GrownInflateBufferLength(grown.back()));
  EXPECT_EQ(grown, (std::vector<size_t>{4096, 12288, 36864, 102400, 167936, 233472}));
}

// A chat event of about `size` bytes of JSON.
std::string ChatEvent(size_t size, int seed) {
  // The seed becomes the sequence number, and the padding phrases cycle through the seed mod 97.
  // The text is then cut to size - 3 and closed with three bytes, so the result is exactly size
  // bytes of valid JSON whenever size exceeds the prefix.
  std::string text = R"({"op":0,"t":"MESSAGE_CREATE","s":)" + std::to_string(seed) + R"(,"d":{"content":")";
  while (text.size() + 3 < size) text += "hello world " + std::to_string(seed++ % 97) + " ";
  text.resize(size - 3);
  return text + "\"}}";
}

// Each test gets its own bridge with only the socket and compression modules. The driver listens
// for message and failure events from the socket module, and both kinds land in one ordered record
// list.
class CompressionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = Bridge::Create({"", Value(), {"WebSocketModule", "CVNCompressionManager"}});
    bridge_->start();
    driver_ = ScriptDriver::Attach(bridge_);
    webSocket_ = bridge_->moduleAs<WebSocketModule>("WebSocketModule");
    manager_ = bridge_->moduleAs<CVNCompressionManager>("CVNCompressionManager");
    // Direct reads and changes of manager state go through this queue's sync, the queue the socket
    // module's methods run on.
    queue_ = bridge_->methodQueueOf("WebSocketModule");
    driver_->addListener("WebSocketModule", "websocketMessage");
    driver_->addListener("WebSocketModule", "websocketFailed");
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  }

  // The result of the call is not checked; a failed enable shows up in the events that follow.
  void Call(const char* method, int64_t socketId) {
    driver_->call("CVNCompressionManager", method, MakeArray({socketId}));
  }
  // Every delivery is expected to produce exactly one record, holding either text or null data, so
  // the running count rises by one.
  void Deliver(int64_t socketId, std::string data, bool binary = true) {
    webSocket_->deliverMessage(socketId, {binary, std::move(data)});
    ++expected_;
  }
  // Waits for every delivered message; returns the events since the last call.
  std::vector<ScriptDriver::Record> Events(size_t failures = 0,
                                          foundation::Duration limit = kLimit) {
    // Failure events come on top of one record per delivered message, so callers pass how many
    // they expect.
    expected_ += failures;
    EXPECT_TRUE(driver_->waitForRecords(expected_, limit));
    auto records = driver_->records();
    // Records from earlier batches are skipped; std::min guards against seen_ being past the
    // record count.
    std::vector<ScriptDriver::Record> fresh(records.begin() + std::min(seen_, records.size()),
                                            records.end());
    seen_ = records.size();
    return fresh;
  }
  std::vector<Value> Texts() {
    std::vector<Value> texts;
    for (const auto& r : Events()) texts.push_back(r.payload["data"]);
    return texts;
  }
  struct StreamState {
    bool present = false;
    bool broken = false;
    uint64_t droppedMessages = 0;
    size_t capacity = 0;
  };
  // Reads on the method queue so the snapshot does not race message handling. present stays false
  // when the socket has no stream, and capacity is the output buffer's reserved size, which is 0
  // once released.
  StreamState Stream(int64_t socketId) {
    StreamState state;
    queue_->sync([&] {
      if (ZlibSocketStream* s = manager_->getZlibStreamForSocketId(socketId)) {
        state = {true, s->broken, s->droppedMessages, s->output.capacity()};
      }
    });
    return state;
  }

  // Declared first, so capture is in place before SetUp starts the bridge, and it ends only after
  // every other member is destroyed.
  PlatformLogCapture logs_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
  std::shared_ptr<WebSocketModule> webSocket_;
  std::shared_ptr<CVNCompressionManager> manager_;
  std::shared_ptr<foundation::Queue> queue_;
  // expected_ counts the records wanted in total; seen_ is how many records earlier Events calls
  // already returned.
  size_t expected_ = 0;
  size_t seen_ = 0;
};

TEST_F(CompressionManagerTest, MessagesContinueOneStream) {
  Call("enableZlibStreamSupport", 5);
  // One sender for all messages shares its compression history, so each message can only be
  // inflated after the ones before it.
  Deflater sender;
  // The large one inflates to far more than its first buffer.
  const std::string large = std::string(250000, 'a') + ChatEvent(400, 1);
  const std::vector<std::string> texts = {ChatEvent(300, 2), large, "h\xC3\xA9llo \xF0\x9F\x8E\x89",
                                          "", ChatEvent(5000, 3)};
  for (const std::string& text : texts) {
    std::string compressed = sender.Message(text);
    if (text == large) {
      // Under 1000 compressed bytes gives a first buffer of at most 4096 bytes for 250 kB of text,
      // which forces the buffer to grow many times.
      ASSERT_LT(compressed.size(), 1000u);
    }
    Deliver(5, compressed);
  }
  // A text frame bypasses inflation and is passed on unchanged.
  Deliver(5, "a text frame", false);
  auto events = Events();
  // Five inflated texts, including the empty one and the raw multi-byte one, plus the text frame.
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(events[i].payload["data"].toString(), texts[i]) << i;
    EXPECT_EQ(events[i].payload["type"].toString(), "text");
    EXPECT_EQ(events[i].payload["id"].toInt64(), 5);
  }
  EXPECT_EQ(events[5].payload, MakeDictionary({{"id", 5}, {"data", "a text frame"}, {"type", "text"}}));
  // Enabling is logged with the socket id, once for the one enable call.
  EXPECT_EQ(logs_.Count("Enabling zlib stream support for socketId=5"), 1u);
}

TEST_F(CompressionManagerTest, SocketsAreIndependentAndDisablingOneLeavesTheOther) {
  Call("enableZlibStreamSupport", 1);
  Call("enableZlibStreamSupport", 2);
  Deflater one, two;
  // The deliveries are interleaved, and the second message on each socket repeats the first, so it
  // inflates only from that socket's own history.
  Deliver(1, one.Message("one-a"));
  Deliver(2, two.Message("two-a"));
  Deliver(1, one.Message("one-b one-a"));
  Deliver(2, two.Message("two-b two-a"));
  EXPECT_EQ(Texts(), (std::vector<Value>{"one-a", "two-a", "one-b one-a", "two-b two-a"}));

  Call("disableZlibStreamSupport", 1);
  Call("disableZlibStreamSupport", 9);  // no stream: only logged
  Deliver(1, "\x01\x02");                // no handler any more: plain binary
  Deliver(2, two.Message("two-c two-b"));
  auto events = Events();
  // The raw bytes arrive encoded as text with type binary.
  EXPECT_EQ(events[0].payload, MakeDictionary({{"id", 1}, {"data", "AQI="}, {"type", "binary"}}));
  EXPECT_EQ(events[1].payload["data"].toString(), "two-c two-b");
  EXPECT_EQ(logs_.Count("Disabling zlib stream support for socketId=9"), 1u);
  // Disabling removed the stream itself, not just the handler.
  EXPECT_FALSE(Stream(1).present);
}

TEST_F(CompressionManagerTest, HandlerWithoutAStreamDeliversNull) {
  Call("enableZlibStreamSupport", 3);
  // The manager's handler is installed on socket 4 without enabling it there, so no stream exists
  // for that id.
  queue_->sync([&] { webSocket_->setContentHandler(4, manager_->contentHandler()); });
  Deliver(4, Deflater().Message("lost"));
  auto events = Events();
  // The message still yields a record with null data, along with one log line.
  EXPECT_TRUE(events[0].payload["data"].isNull());
  EXPECT_EQ(logs_.Count("Attempted to process a compressed message for socketID=4 with no zlib "
                        "stream registered."),
            1u);
}

// An allocator that serves `budget` allocations, then fails.
voidpf LimitedAlloc(voidpf opaque, uInt items, uInt size) {
  // opaque points at the test's budget. Each served allocation spends one and is zeroed; once the
  // budget is 0, or if it starts negative, every allocation fails.
  int& budget = *static_cast<int*>(opaque);
  if (budget <= 0) return nullptr;
  --budget;
  return calloc(items, size);
}
// Releases what LimitedAlloc gave; the opaque pointer is unused.
void Free(voidpf, voidpf address) { free(address); }

TEST_F(CompressionManagerTest, CorruptStreamFailsLoudlyUntilEnabledAgain) {
  struct Case {
    const char* name;
    int allocations;  // the stream's allocator budget (-1: zlib's own)
    bool validFirst;  // the socket saw a valid message before
    std::function<std::string(Deflater&)> message;
    const char* reason;  // zlib's message
  };
  // In the bad header case, the first bytes of a fresh stream are corrupted. The reserved block
  // type case comes after a valid message, so the header has already been read. In the out of
  // memory case, the stream starts on one allocation and fails when inflating needs more. Every
  // payload holds "secret", so the log can be checked for leaked content.
  const Case cases[] = {
      {"bad header", -1, false, [](Deflater&) { return std::string("\xFF\xFE secret", 9); },
       "unknown compression method"},
      {"reserved block type", -1, true, [](Deflater&) { return std::string("\x07\x00 secret", 9); },
       "invalid block type"},
      {"out of memory", 1, false, [](Deflater& d) { return d.Message("secret needs a window"); },
       "insufficient memory"},
  };
  int64_t socketId = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket id for each case, so a broken stream from one case cannot affect the next.
    ++socketId;
    // Passed by address to the allocator; -1 means the limited allocator is not installed at all.
    int budget = c.allocations;
    queue_->sync([&] {
      if (c.allocations >= 0) {
        // Set before enabling, so it applies to the stream that the next enable creates.
        manager_->setStreamAllocator(LimitedAlloc, Free, &budget);
      } else {
        manager_->setStreamAllocator(nullptr, nullptr, nullptr);
      }
    });
    Call("enableZlibStreamSupport", socketId);
    Deflater sender;
    if (c.validFirst) {
      Deliver(socketId, sender.Message("first"));
      EXPECT_EQ(Texts(), std::vector<Value>{"first"});
    }
    Deliver(socketId, c.message(sender));
    // A failure makes two records: the websocketFailed event first, then the message with null
    // data.
    auto events = Events(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "websocketFailed");
    EXPECT_EQ(events[0].payload["id"].toInt64(), socketId);
    EXPECT_NE(events[0].payload["message"].toString()->find(c.reason), std::string::npos);
    EXPECT_TRUE(events[1].payload["data"].isNull());
    // The log line names the socket and zlib's reason but none of the payload.
    const std::string line = "socketId=" + std::to_string(socketId) + " failed: " + c.reason;
    EXPECT_EQ(logs_.Count(line), 1u);
    EXPECT_EQ(logs_.Count("secret"), 0u);

    // Later messages are dropped, counted and not logged.
    size_t logged = logs_.Lines().size();
    Deliver(socketId, sender.Message("after"));
    Deliver(socketId, sender.Message("after again"));
    EXPECT_EQ(Texts(), (std::vector<Value>{Value(), Value()}));
    // Dropped messages add no log lines.
    EXPECT_EQ(logs_.Lines().size(), logged);
    StreamState s = Stream(socketId);
    ASSERT_TRUE(s.present);
    EXPECT_TRUE(s.broken);
    // Both later messages are counted as dropped, while the broken stream stays registered.
    EXPECT_EQ(s.droppedMessages, 2u);

    // Enabling again gives a fresh stream.
    queue_->sync([&] { manager_->setStreamAllocator(nullptr, nullptr, nullptr); });
    Call("enableZlibStreamSupport", socketId);
    // A new sender, since the fresh stream expects a stream header again.
    Deflater fresh;
    Deliver(socketId, fresh.Message("back"));
    EXPECT_EQ(Texts(), std::vector<Value>{"back"});
  }
}

TEST_F(CompressionManagerTest, InvalidUtf8IsReplacedAndLoggedOncePerSocket) {
  Call("enableZlibStreamSupport", 7);
  Call("enableZlibStreamSupport", 8);
  Deflater seven, eight;
  // Each invalid byte, and the cut-off sequence at the end, becomes one three-byte replacement.
  // The warning is logged once per socket, not once per message.
  Deliver(7, seven.Message("\xFF\xFE"));
  Deliver(7, seven.Message("ok \xC3"));
  Deliver(8, eight.Message("\xFF"));
  EXPECT_EQ(Texts(), (std::vector<Value>{"\xEF\xBF\xBD\xEF\xBF\xBD", "ok \xEF\xBF\xBD",
                                         "\xEF\xBF\xBD"}));
  EXPECT_EQ(logs_.Count("socketId=7 is not valid UTF-8"), 1u);
  EXPECT_EQ(logs_.Count("socketId=8 is not valid UTF-8"), 1u);
}

TEST_F(CompressionManagerTest, OutputAboveTheCapIsCorruption) {
  // The cap is set on the method queue before any stream is enabled.
  queue_->sync([&] { manager_->setMaxMessageBytes(100000); });
  Call("enableZlibStreamSupport", 1);
  Call("enableZlibStreamSupport", 2);
  // Text exactly at the cap is delivered. One byte more is treated as corruption, so it goes to a
  // second socket, because a failure breaks its stream.
  Deliver(1, Deflater().Message(std::string(100000, 'x')));
  EXPECT_EQ(Texts(), std::vector<Value>{std::string(100000, 'x')});
  Deliver(2, Deflater().Message(std::string(100001, 'x')));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "websocketFailed");
  EXPECT_NE(events[0].payload["message"].toString()->find("more than 100000 bytes"),
            std::string::npos);
  EXPECT_TRUE(events[1].payload["data"].isNull());
}

// Inflated text that could not cross to the script as an event (its JSON
// form over the crossing limit) fails the socket loudly, never in silence.
TEST_F(CompressionManagerTest, TextThatCannotCrossToTheScriptFails) {
  const size_t crossing = foundation::JsonOptions::kDefaultMaxBytes;
  // Plain text of exactly the limit already exceeds it once quoted as JSON. The escaped text is
  // short, but each control byte grows sixfold: with a 600-byte limit, 101 bytes would escape to
  // 606.
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"plain", std::string(crossing, 'x')},
      // Each control character is six bytes as JSON.
      {"escaped", std::string(crossing / 6 + 1, '\x01')},
  };
  int64_t socket = 1;
  for (const auto& c : cases) {
    // A new socket for each case, since the failure breaks the stream.
    Call("enableZlibStreamSupport", socket);
    Deliver(socket, Deflater().Message(c.text));
    // Uses the longer limit because megabytes of text pass through the driver.
    auto events = Events(1, kLongTextLimit);
    ASSERT_EQ(events.size(), 2u) << c.label;
    EXPECT_EQ(events[0].name, "websocketFailed") << c.label;
    EXPECT_TRUE(events[1].payload["data"].isNull()) << c.label;
    ++socket;
  }
}

// Invalid bytes are replaced by three bytes each: text that would then be
// too long to cross fails before the replaced text is made (it would be
// three times the inflated text, only to be refused).
TEST_F(CompressionManagerTest, InvalidTextTooLongOnceReplacedFailsBeforeItIsMade) {
  if (!corvane::testing::kResidentFiguresHold) GTEST_SKIP() << "no resident figures";
  // One MiB over a third of the limit. Every byte is invalid, so tripling by replacement would put
  // the text 3 MiB over the limit.
  const size_t size = foundation::JsonOptions::kDefaultMaxBytes / 3 + (1 << 20);
  std::string compressed = Deflater().Message(std::string(size, '\xFF'));
  Call("enableZlibStreamSupport", 1);
  // Stream waits on the method queue, so the enable has run before peak growth starts being
  // measured.
  Stream(1);  // enabled
  ResidentPeakGrowth growth;
  Deliver(1, std::move(compressed));
  auto events = Events(1, kLongTextLimit);
  const size_t grown = growth.bytes();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "websocketFailed");
  // The failure is reported as not reaching the script, before any replaced text exists.
  EXPECT_NE(events[0].payload["message"].toString()->find("cannot reach the script"),
            std::string::npos);
  EXPECT_TRUE(events[1].payload["data"].isNull());
  // The inflate buffer and little else (under AddressSanitizer the buffers
  // it outgrew stay resident for a while too). The replaced text alone would
  // be three times the size.
  EXPECT_LT(grown, 4 * size) << "peak growth " << grown / 1024 << " KiB";
}

TEST_F(CompressionManagerTest, StreamEndDeliversAndResets) {
  Call("enableZlibStreamSupport", 1);
  Deflater first;
  Deliver(1, first.Message("partial "));
  // Z_FINISH ends the sender's stream. After delivering its text the manager resets, so the next
  // sender's fresh header is accepted.
  Deliver(1, first.Message("last", Z_FINISH));
  Deflater second;  // the sender started over on the same socket
  Deliver(1, second.Message("again"));
  EXPECT_EQ(Texts(), (std::vector<Value>{"partial ", "last", "again"}));
  // Two finished streams in one message.
  Call("enableZlibStreamSupport", 2);
  // Two complete streams back to back in one frame inflate to one message, with both texts joined.
  Deliver(2, Deflater().Message("x", Z_FINISH) + Deflater().Message("y", Z_FINISH));
  EXPECT_EQ(Texts(), std::vector<Value>{"xy"});
}

TEST_F(CompressionManagerTest, EnablingAgainReplacesTheStreamAndAFailedStartIsLogged) {
  Call("enableZlibStreamSupport", 1);
  Deflater old;
  Deliver(1, old.Message("old"));
  Call("enableZlibStreamSupport", 1);  // the old stream ends (LSan sees no leak)
  // A new sender, because the replacement stream starts from scratch.
  Deliver(1, Deflater().Message("new"));
  EXPECT_EQ(Texts(), (std::vector<Value>{"old", "new"}));

  // A zero budget fails the first allocation, so the stream cannot start and no handler is
  // installed for socket 2.
  int budget = 0;
  queue_->sync([&] { manager_->setStreamAllocator(LimitedAlloc, Free, &budget); });
  Call("enableZlibStreamSupport", 2);
  Deliver(2, "\x01\x02");  // no handler was installed
  // With no stream to inflate them, the bytes pass through as plain binary.
  EXPECT_EQ(Texts(), std::vector<Value>{"AQI="});
  EXPECT_EQ(logs_.Count("Failed to start a zlib stream for socketId=2"), 1u);
}

// Text where most bytes are inside multi-byte sequences, so every inflate
// window's end cuts one.
std::string WideText(size_t size) {
  // Repeats a 10-byte unit: nine bytes of multi-byte sequences, then "a" at offset 9 of each unit.
  // Whole units are appended, so the result can overshoot size by up to nine bytes.
  std::string text;
  while (text.size() < size) text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "a";
  return text;
}

TEST_F(CompressionManagerTest, LongTextsOfAnySizeAfterALongOne) {
  // After a long text the next is inflated into the delivered text sized
  // from it: longer (it grows), as long, much shorter, invalid far in.
  const size_t big = CVNCompressionManager::kDirectTextBytes;
  std::string invalid = WideText(big);
  // Rounds half the length down to a unit boundary and adds 9, which lands on an "a": big/2 = 1234
  // gives 1239. Replacing that single-byte character leaves every sequence around it intact.
  const size_t at = big / 2 / 10 * 10 + 9;  // an "a"
  invalid[at] = '\xFF';
  // Each size is chosen against the previous text: double, double plus one byte, far shorter, back
  // to the first size, the text with a bad byte midway, and the first size again.
  const std::string texts[] = {WideText(big), WideText(2 * big), WideText(2 * big) + "b",
                               ChatEvent(500, 1), WideText(big), invalid, WideText(big)};
  Call("enableZlibStreamSupport", 1);
  Deflater sender;
  for (const std::string& text : texts) Deliver(1, sender.Message(text));
  auto events = Events(0, kLongTextLimit);
  ASSERT_EQ(events.size(), std::size(texts));
  // (Compared as booleans: a failure message would hold megabytes.)
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& got = *events[i].payload["data"].string();
    const std::string want =
        i == 5 ? invalid.substr(0, at) + "\xEF\xBF\xBD" + invalid.substr(at + 1) : texts[i];
    // Used only for the failure message: the offset of the first differing byte.
    const auto differs = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first;
    EXPECT_TRUE(got == want) << i << ": " << got.size() << " bytes, not " << want.size()
                             << "; first difference at " << differs - got.begin();
  }
  EXPECT_EQ(logs_.Count("socketId=1 is not valid UTF-8"), 1u);
}

TEST_F(CompressionManagerTest, LargeBufferIsKeptWhileBusyAndReleasedWhenIdle) {
  // A fake clock, so idle time passes only when the test advances it.
  foundation::ScopedFakeClock clock;
  Call("enableZlibStreamSupport", 1);
  Deflater sender;
  // 3 MiB inflates into a buffer larger than the manager keeps between messages.
  const std::string large(3 << 20, 'x');
  Deliver(1, sender.Message(large));
  EXPECT_EQ(Texts(), std::vector<Value>{large});
  const size_t capacity = Stream(1).capacity;
  EXPECT_GT(capacity, CVNCompressionManager::kKeptOutputCapacity);
  clock.advance(CVNCompressionManager::kIdleRelease / 2);
  Deliver(1, sender.Message(large));  // busy: the planned release is off
  EXPECT_EQ(Texts(), std::vector<Value>{large});
  // Now 1.25 release periods have passed since the first message but only 0.75 since the second,
  // so the buffer must still be held.
  clock.advance(CVNCompressionManager::kIdleRelease * 3 / 4);
  EXPECT_EQ(Stream(1).capacity, capacity);  // the reused buffer did not grow
  // Well over a full period has passed since the last message, so the release happens. It may not
  // happen before advance returns, so the capacity is polled against a real-time deadline.
  clock.advance(CVNCompressionManager::kIdleRelease);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (Stream(1).capacity != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Stream(1).capacity, 0u);
  // After the release, the stream still works and gets a new buffer.
  Deliver(1, sender.Message("small again"));
  EXPECT_EQ(Texts(), std::vector<Value>{"small again"});
}

}  // namespace
}  // namespace cvn
