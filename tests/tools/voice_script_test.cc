// The voice-script runner: the call script's transcript read back per
// connection (order and bodies of its events and replies), scripts that go
// wrong, and the key-leak scanner's forms.
#include <gtest/gtest.h>
#include <jsoncpp/json/json.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/voice_script/lib/voice_script.h"
#include "tests/support/gcc_restrict.h"

namespace corvane::tools {
namespace {

struct ScriptRun {
  VoiceScriptResult result;
  std::vector<std::string> out;

  std::string Printed() const {
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    return text;
  }
};

ScriptRun RunScript(VoiceScriptOptions options) {
  ScriptRun run;
  // The mutex serialises appends to run.out in case the out callback is called concurrently. Both
  // it and run are captured by reference, so the callback must not be called after RunVoiceScript
  // returns.
  std::mutex mutex;
  run.result = RunVoiceScript(options, {.out = [&](std::string_view line) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          run.out.emplace_back(line);
                                        },
                                        .err = nullptr});
  // The result and the captured out lines are returned together so a test can check the verdict
  // and the printed text of the same run.
  return run;
}

// The transcript's JSON lines ({"event", "body"} or {"reply", "connectionId",
// "args"}), in order.
class Transcript {
 public:
  // npos is the largest size_t. Find and its wrappers return it when nothing matches, and tests
  // ASSERT_NE against it before using an index.
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Lines starting with RESULT are the verdict, not JSON, and are skipped. Any other line that
  // fails to parse records a test failure but is still appended, so entry indices count every
  // non-RESULT line.
  explicit Transcript(const std::vector<std::string>& lines) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& line : lines) {
      if (line.starts_with("RESULT")) continue;
      Json::Value value;
      std::string errors;
      EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors))
          << line << ": " << errors;
      entries_.push_back(value);
    }
  }

  // No bounds check is made; callers index only with a value Find returned after asserting it is
  // not npos.
  const Json::Value& operator[](size_t i) const { return entries_[i]; }

  // The first entry from `from` on for which `match` holds.
  size_t Find(const std::function<bool(const Json::Value&)>& match, size_t from = 0) const {
    // A from at or past the end returns npos at once, e.g. reply + 1 when the reply is the last
    // entry.
    for (size_t i = from; i < entries_.size(); ++i) {
      if (match(entries_[i])) return i;
    }
    return npos;
  }
  size_t Event(const std::string& name, const std::function<bool(const Json::Value&)>& body,
               size_t from = 0) const {
    // Only the body is handed to the predicate. Reply entries have no "event" member, so
    // e["event"] is null and never equals a name.
    return Find([&](const Json::Value& e) { return e["event"] == name && body(e["body"]); }, from);
  }
  // The search always starts at entry 0, so this is the first reply of that name on that
  // connection anywhere in the transcript.
  size_t Reply(const std::string& name, int connectionId) const {
    return Find([&](const Json::Value& e) {
      return e["reply"] == name && e["connectionId"] == connectionId;
    });
  }
  // Whole entries are returned, not just their "body", so callers can also read each entry's "t"
  // timestamp.
  std::vector<Json::Value> Bodies(const std::string& name) const {
    std::vector<Json::Value> bodies;
    for (const Json::Value& e : entries_) {
      if (e["event"] == name) bodies.push_back(e);
    }
    return bodies;
  }

 private:
  std::vector<Json::Value> entries_;
};

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream(text) >> value;
  return value;
}

// getMemberNames comes back in jsoncpp's sorted order, which is why expected key lists are written
// alphabetically. A missing or non-object value gives an empty list, and so a plain mismatch.
std::vector<std::string> Keys(const Json::Value& object) {
  return object.isObject() ? object.getMemberNames() : std::vector<std::string>{};
}

// The script name is resolved against the CORVANE_VOICE_SCRIPT_DIR macro set at build time.
VoiceScriptOptions Script(const std::string& name) {
  VoiceScriptOptions options;
  options.scriptPath = std::string(CORVANE_VOICE_SCRIPT_DIR) + "/" + name;
  return options;
}

TEST(VoiceScriptTest, CallTranscriptShowsEachConnectionsRoad) {
  const ScriptRun run = RunScript(Script("voice_call.js"));
  ASSERT_TRUE(run.result.ok) << run.Printed();
  // At least two lines are needed before out[size - 2] can be read without underflow.
  ASSERT_GE(run.out.size(), 2u);
  // The leak-check line comes just before the final verdict line.
  EXPECT_EQ(run.out[run.out.size() - 2], "key-leak-check: ok");
  EXPECT_EQ(run.out.back(), "RESULT ok");
  EXPECT_EQ(run.result.transcript.back(), "RESULT ok");
  // The script's verdict is in the transcript; the program prints one.
  EXPECT_EQ(std::count_if(run.out.begin(), run.out.end(),
                          [](const std::string& l) { return l.starts_with("RESULT"); }),
            1)
      << run.Printed();

  const Transcript t(run.result.transcript);
  // users[id - 1] is this connection's own user and users[2 - id] the other: id 1 gives self u1
  // and other u2, and id 2 gives self u2 and other u1.
  const std::string users[] = {"u1", "u2"};
  for (int id : {1, 2}) {
    SCOPED_TRACE("connection " + std::to_string(id));
    const std::string self = users[id - 1];
    const std::string other = users[2 - id];
    auto ofConnection = [id](const Json::Value& b) { return b["connectionId"] == id; };

    // The body is compared as a whole value, so an extra or missing member in the quiet event
    // makes it not match.
    const size_t quiet = t.Event("user-speaking", [&](const Json::Value& b) {
      return b == Parse(R"({"isSpeaking": false, "userId": ")" + self +
                        R"(", "connectionId": )" + std::to_string(id) + "}");
    });
    const size_t attempt = t.Event("connection-attempt-callback", [&](const Json::Value& b) {
      return b == Parse(R"({"connectionId": )" + std::to_string(id) +
                        R"(, "attempt": 1, "nextAttemptIn": 1000, "result": 0})");
    });
    // A video callback for the connection's own user with ssrc 0 and an empty stream id must
    // appear before the createVoiceConnection reply.
    const size_t video = t.Event("on-video-callback", [&](const Json::Value& b) {
      return ofConnection(b) && b["userId"] == self && b["ssrc"] == 0 && b["streamId"] == "";
    });
    const size_t reply = t.Reply("createVoiceConnection", id);
    ASSERT_NE(quiet, Transcript::npos);
    ASSERT_NE(attempt, Transcript::npos);
    ASSERT_NE(video, Transcript::npos);
    ASSERT_NE(reply, Transcript::npos);
    // The quiet event precedes the connection attempt, which precedes the reply; the video
    // callback only has to precede the reply.
    EXPECT_LT(quiet, attempt);
    EXPECT_LT(attempt, reply);
    EXPECT_LT(video, reply);
    // A ping must follow the reply. Requiring the first ping overall to equal the first ping after
    // the reply means none came before it.
    EXPECT_NE(t.Event("ping-callback", ofConnection, reply + 1), Transcript::npos);
    EXPECT_EQ(t.Event("ping-callback", ofConnection), t.Event("ping-callback", ofConnection, reply + 1))
        << "a ping before the reply";

    // The reply's args are [null, {address, port, protocol}]: no error, then the local UDP
    // endpoint.
    const Json::Value& args = t[reply]["args"];
    ASSERT_EQ(args.size(), 2u) << args;
    EXPECT_TRUE(args[0].isNull()) << args;
    EXPECT_EQ(Keys(args[1]), (std::vector<std::string>{"address", "port", "protocol"})) << args;
    EXPECT_EQ(args[1]["protocol"], "udp");
    EXPECT_EQ(args[1]["address"], "127.0.0.1");
    EXPECT_GT(args[1]["port"].asInt(), 0);

    // The encryption modes reply carries one argument, a list of three modes in this exact order.
    const size_t modes = t.Reply("connectionInstanceGetEncryptionModes", id);
    ASSERT_NE(modes, Transcript::npos);
    EXPECT_EQ(t[modes]["args"],
              Parse(R"([["xsalsa20_poly1305_lite", "xsalsa20_poly1305_suffix", "xsalsa20_poly1305"]])"));

    // The other user speaks with a burst and stops after it.
    const size_t talking = t.Event("user-speaking", [&](const Json::Value& b) {
      return ofConnection(b) && b["userId"] == other && b["isSpeaking"] == true;
    });
    ASSERT_NE(talking, Transcript::npos);
    // The stop is searched for from talking + 1, so it must come after the start, not just exist.
    EXPECT_NE(t.Event("user-speaking", [&](const Json::Value& b) {
      return ofConnection(b) && b["userId"] == other && b["isSpeaking"] == false;
    }, talking + 1), Transcript::npos);

    const size_t stats = t.Reply("connectionInstanceGetStats", id);
    ASSERT_NE(stats, Transcript::npos);
    // The stats object is the reply's first argument; inbound[0] must be the other user, who is
    // expected to have sent audio.
    const Json::Value& s = t[stats]["args"][0];
    EXPECT_EQ(s["transport"]["localAddress"], "127.0.0.1") << s["transport"];
    EXPECT_EQ(s["transport"]["decryptionFailures"], 0) << s["transport"];
    EXPECT_GT(s["outbound"]["audio"]["packetsSent"].asUInt64(), 0u) << s["outbound"];
    EXPECT_EQ(s["inbound"][0]["id"], other) << s["inbound"];
    EXPECT_GT(s["inbound"][0]["audio"]["packetsReceived"].asUInt64(), 0u) << s["inbound"];
  }

  // Voice levels: {level, speaking}, no more than one per 100 ms (the first
  // may have waited a little longer to be delivered).
  const std::vector<Json::Value> levels = t.Bodies("on-voice");
  // An empty list would make levels.front() and levels.back() invalid, hence the assert.
  ASSERT_FALSE(levels.empty());
  for (const Json::Value& e : levels) {
    EXPECT_EQ(Keys(e["body"]), (std::vector<std::string>{"level", "speaking"})) << e;
    EXPECT_TRUE(e["body"]["level"].isNumeric()) << e;
    EXPECT_TRUE(e["body"]["speaking"] == 0 || e["body"]["speaking"] == 1) << e;
  }
  // span is the milliseconds between the first and last on-voice entries' "t" stamps.
  const int64_t span = levels.back()["t"].asInt64() - levels.front()["t"].asInt64();
  // One level per 100 ms allows span / 100 + 1 entries. The extra two cover the delayed first
  // entry and rounding: a span of 950 ms allows 9 + 3 = 12 levels.
  EXPECT_LE(static_cast<int64_t>(levels.size()), span / 100 + 3) << levels.size() << " in " << span << " ms";
}

// The video run: a view on the sender's own stream and a preview on the
// camera's guid, made through UIManager, each report their first frame and
// 640x480 by name; broadcast off then gives the empty stream id.
TEST(VoiceScriptTest, VideoRunShowsOwnStreamAndCameraPreview) {
  VoiceScriptOptions options = Script("voice_call.js");
  options.video = true;
  const ScriptRun run = RunScript(options);
  ASSERT_TRUE(run.result.ok) << run.Printed();
  const Transcript t(run.result.transcript);
  size_t last = 0;
  // The local view uses target 100 and the preview target 101; each body must carry its own
  // target.
  for (const auto& [view, tag] : {std::pair<std::string, int>{"local", 100}, {"preview", 101}}) {
    SCOPED_TRACE(view);
    // The search finds the first entry with this view and event, wherever it falls in the
    // transcript.
    auto line = [&](const std::string& event) {
      return t.Find([&](const Json::Value& e) { return e["view"] == view && e["event"] == event; });
    };
    const size_t ready = line("onReady");
    const size_t size = line("onSize");
    ASSERT_NE(ready, Transcript::npos);
    ASSERT_NE(size, Transcript::npos);
    EXPECT_EQ(t[ready]["body"], Parse(R"({"target": )" + std::to_string(tag) + "}"));
    EXPECT_EQ(t[size]["body"], Parse(R"({"target": )" + std::to_string(tag) +
                                     R"(, "width": 640, "height": 480})"));
    EXPECT_LT(ready, size);
    // last ends as the later of the two onSize indices.
    last = std::max(last, size);
  }
  // Find starts at last inclusive, so the empty-stream-id callback for u1 must come no earlier
  // than the later onSize.
  EXPECT_NE(t.Event("on-video-callback", [](const Json::Value& b) {
    return b["connectionId"] == 1 && b["userId"] == "u1" && b["streamId"] == "";
  }, last), Transcript::npos);
}

class VoiceScriptFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps concurrently running test processes from sharing
    // a directory. TearDown removes the whole directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("voice_script_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call writes the same dir_/script.js, so each case in one test overwrites the previous
  // script.
  VoiceScriptOptions Write(const std::string& source) {
    VoiceScriptOptions options;
    options.scriptPath = (dir_ / "script.js").string();
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before any run reads it.
    std::ofstream(options.scriptPath) << source;
    return options;
  }

  std::filesystem::path dir_;
};

TEST_F(VoiceScriptFailureTest, EachFaultFailsTheRunWithItsReason) {
  struct Case {
    const char* name;
    const char* source;  // nullptr: no script file at all
    int seconds;
    const char* failure;  // a failure that starts so
    const char* printed;  // and a line printed that starts so
  };
  // The "never ends" case sets seconds to 1 so its timeout comes quickly; the others get 20.
  const Case cases[] = {
      {"throws", "setTimeout(function later() { null.x; }, 10);", 20, "script exception: ",
       "script exception: "},
      {"never ends", "console.log('started');", 1, "no RESULT line within 1 s", "started"},
      {"reports a failure", "console.log('RESULT fail: step 3');", 20,
       "the script reported RESULT fail: step 3", "RESULT fail: the script reported RESULT fail: step 3"},
      {"prints a key", "console.log(JSON.stringify(__scenario)); console.log('RESULT ok');", 20,
       "a key leaked: the key of u1 as bytes", "key-leak-check: fail: the key of u1 as bytes"},
      {"prints a key in base64",
       "var k = __scenario.users[0].key, s = '', t = "
       "'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';\n"
       "for (var i = 0; i < k.length; i += 3) {\n"
       "  var n = (k[i] << 16) | ((k[i + 1] || 0) << 8) | (k[i + 2] || 0);\n"
       "  s += t[n >> 18 & 63] + t[n >> 12 & 63] + (i + 1 < k.length ? t[n >> 6 & 63] : '=') +\n"
       "       (i + 2 < k.length ? t[n & 63] : '=');\n"
       "}\n"
       "console.log('key ' + s); console.log('RESULT ok');",
       20, "a key leaked: the key of u1 as base64", "key-leak-check: fail: the key of u1 as base64"},
      {"is missing", nullptr, 20, "cannot read the script", "RESULT fail: cannot read the script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no source, an empty script is still written, but the path is pointed at a .missing
    // sibling so reading it fails.
    VoiceScriptOptions options = Write(c.source ? c.source : "");
    if (!c.source) options.scriptPath += ".missing";
    options.seconds = c.seconds;
    const ScriptRun run = RunScript(options);
    EXPECT_FALSE(run.result.ok);
    // Failures and printed lines are matched by prefix only, since the tails, such as an
    // exception's text, vary.
    EXPECT_TRUE(std::any_of(run.result.failures.begin(), run.result.failures.end(),
                            [&](const std::string& f) { return f.starts_with(c.failure); }))
        << run.Printed();
    EXPECT_TRUE(std::any_of(run.out.begin(), run.out.end(),
                            [&](const std::string& l) { return l.starts_with(c.printed); }))
        << run.Printed();
    ASSERT_FALSE(run.out.empty());
    // Whatever the fault, the last printed line must be the failing verdict.
    EXPECT_TRUE(run.out.back().starts_with("RESULT fail: ")) << run.Printed();
    // Without a script no key was made: no leak check to report.
    if (!c.source) {
      EXPECT_EQ(run.Printed().find("key-leak-check"), std::string::npos) << run.Printed();
    }
  }
}

// The scripts written for a relay that answers nothing, run against one
// that answers: the failure says what they want.
TEST(VoiceScriptTest, ScriptsForASilentRelaySaySoWithoutIt) {
  // Each script is paired with the exact failure text it must produce.
  const std::pair<const char*, const char*> cases[] = {
      {"connect_timeout.js", "the script reported RESULT fail: connected: the relay answered; "
                             "this script wants --relay-silent"},
      {"bad_arguments.js", "the relay forwarded no media 1111>2222 (a script that makes no call "
                           "wants --relay-silent)"},
  };
  for (const auto& [script, failure] : cases) {
    SCOPED_TRACE(script);
    const ScriptRun run = RunScript(Script(script));
    EXPECT_FALSE(run.result.ok);
    // Equality is exact here, unlike the prefix matches in the fault test.
    EXPECT_NE(std::find(run.result.failures.begin(), run.result.failures.end(), failure),
              run.result.failures.end())
        << run.Printed();
  }
}

TEST_F(VoiceScriptFailureTest, AnExceptionIsPrintedWithItsStack) {
  const ScriptRun run = RunScript(Write("function inner() { throw new Error('boom'); }\n"
                                  "function outer() { inner(); }\n"
                                  "setTimeout(outer, 10);\n"));
  const std::string printed = run.Printed();
  // The message line ends at "boom\n", and frames appear as name@ for both functions. The failure
  // entry holds only the message, without the stack.
  EXPECT_NE(printed.find("script exception: boom\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("inner@"), std::string::npos) << printed;
  EXPECT_NE(printed.find("outer@"), std::string::npos) << printed;
  ASSERT_FALSE(run.result.failures.empty());
  EXPECT_EQ(run.result.failures.front(), "script exception: boom");
}

// A syntax error names the file and the line, though no code of it ran.
TEST_F(VoiceScriptFailureTest, ASyntaxErrorNamesItsFileAndLine) {
  const VoiceScriptOptions options = Write("var fine = 1;\n\nfunction (  {\n");
  const ScriptRun run = RunScript(options);
  const std::string printed = run.Printed();
  EXPECT_FALSE(run.result.ok);
  EXPECT_NE(printed.find("\n" + options.scriptPath + ":3"), std::string::npos) << printed;
}

// Any run of eight or more key bytes in an ordinary form is found; shorter
// runs, other orders and other numbers are not.
TEST(KeyLeakScannerTest, FindsEachFormOfAKeyAndNothingElse) {
  std::vector<uint8_t> key(32);
  // Key bytes are 0xA0 + 3i, running from 160 up to 253 at i = 31, with no wrap past 255.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i * 3);
  // join prints key[from, to) with fmt and sep between items; eight chars fit the longest format
  // used, "0xFF" plus its NUL.
  auto join = [&](size_t from, size_t to, const std::string& sep, const char* fmt) {
    std::string text;
    for (size_t i = from; i < to; ++i) {
      char number[8];
      std::snprintf(number, sizeof number, fmt, key[i]);
      text += (i > from ? sep : "") + number;
    }
    return text;
  };
  auto base64 = [&](size_t from, size_t to, int variant) {
    // sodium_base64_encoded_len counts a terminating NUL, which pop_back then drops from the
    // string.
    std::string text(sodium_base64_encoded_len(to - from, variant), '\0');
    sodium_bin2base64(text.data(), text.size(), key.data() + from, to - from, variant);
    text.pop_back();
    return text;
  };
  // typed mimics a Uint8Array stringified as an object, {"0":160,"1":163,...}, with each byte
  // behind its index key.
  std::string typed = "{";  // JSON.stringify of a Uint8Array
  for (size_t i = 0; i < key.size(); ++i) {
    typed += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(key[i]);
  }
  typed += "}";

  KeyLeakScanner scanner;
  scanner.AddKey("k", key);
  // found is the label Find must return, or empty for no leak. In "7 bytes", neither the decimal
  // nor the hex run reaches eight bytes. In "8 bytes split by a word", ",x," leaves two runs of
  // four. In "other numbers", 160 to 178 are only key bytes 0 to 6, seven in a row. The base64
  // cases from bytes 1 and 2 start inside a three-byte group, so their encodings are aligned
  // differently from the full key's.
  const struct {
    std::string name;
    std::string text;
    const char* found;
  } cases[] = {
      {"decimal, comma", "{\"key\":[" + join(0, 32, ",", "%u") + "]}", "k as bytes"},
      {"decimal, comma space", "key: " + join(0, 32, ", ", "%u"), "k as bytes"},
      {"decimal, spaces", join(0, 32, " ", "%u"), "k as bytes"},
      {"JSON.stringify(key, null, 1)", "[\n " + join(0, 32, ",\n ", "%u") + "\n]", "k as bytes"},
      {"a typed array's JSON", typed, "k as bytes"},
      {"a 16-byte prefix", "prefix " + join(0, 16, ",", "%u") + " and more", "k as bytes"},
      {"8 bytes from the middle", join(11, 19, ";", "%u"), "k as bytes"},
      {"hex", "0x" + join(0, 32, "", "%02x") + "!", "k as hex"},
      {"hex upper case", join(0, 32, "", "%02X"), "k as hex"},
      {"hex 16-byte prefix", "id=" + join(0, 16, "", "%02x"), "k as hex"},
      {"hex, odd offset", "x" + join(5, 30, "", "%02x"), "k as hex"},
      {"hex with colons", join(0, 32, ":", "%02x"), "k as hex bytes"},
      {"hex 0x list", join(0, 32, ", ", "0x%02X"), "k as hex bytes"},
      {"base64", "key=" + base64(0, 32, sodium_base64_VARIANT_ORIGINAL), "k as base64"},
      {"base64 of a 16-byte prefix", base64(0, 16, sodium_base64_VARIANT_ORIGINAL), "k as base64"},
      {"base64 from byte 1", base64(1, 10, sodium_base64_VARIANT_ORIGINAL), "k as base64"},
      {"base64 from byte 2", base64(2, 10, sodium_base64_VARIANT_ORIGINAL), "k as base64"},
      {"base64url", base64(21, 32, sodium_base64_VARIANT_URLSAFE_NO_PADDING), "k as base64url"},
      {"7 bytes", join(0, 7, ",", "%u") + " " + join(20, 27, ":", "%02x"), ""},
      {"8 bytes split by a word", join(0, 4, ",", "%u") + ",x," + join(4, 8, ",", "%u"), ""},
      {"other numbers", "1,2,3,4,5,6,7,8,9,10,160,163,166,169,172,175,178", ""},
      {"", "", ""},
  };
  // The case name and text are streamed with each mismatch so a failing form can be seen directly.
  for (const auto& c : cases) EXPECT_EQ(scanner.Find(c.text), c.found) << c.name << ": " << c.text;
}

}  // namespace
}  // namespace corvane::tools
