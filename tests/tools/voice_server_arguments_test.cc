/*
 * Checks the voice server's command-line parser through its results. One call with every plain
 * option must put each value in the right field. One call with the relay options must fill the
 * peer key list and the loss, jitter and replay settings. A table of argument lists then checks
 * the success flag, the help flag and the text of each refusal, which pins down the accepted
 * ranges and which options need which others. The usage text is also checked for the default it
 * states.
 */
#include "tools/voice_server/lib/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::tools {
namespace {

TEST(VoiceServerArgumentsTest, AcceptsEveryOption) {
  VoiceServerArguments a;
  std::string error;
  // Each number sits at the top of its accepted range: port 65535, duration 600000 and reflect
  // SSRC 4294967295. So this one call also proves that those upper bounds are inclusive.
  ASSERT_TRUE(ParseVoiceServerArguments(
      {"--host", "localhost", "--port", "65535", "--key-file", "k", "--mode", "xsalsa20_poly1305_lite",
       "--duration-ms", "600000", "--report", "r.json", "--reflect-ssrc", "4294967295", "--no-reflect",
       "--silent", "--answer-from", "3", "--wrong-ssrc", "--second-socket", "--malformed", "--wrong-key"},
      &a, &error))
      << error;
  // The parser must rewrite localhost to the IPv4 loopback literal, because the server refuses the
  // name localhost as a host (see RefusesBadOptions).
  EXPECT_EQ(a.options.host, "127.0.0.1");
  EXPECT_EQ(a.options.port, 65535);
  EXPECT_EQ(a.keyFile, "k");
  EXPECT_EQ(a.options.mode, "xsalsa20_poly1305_lite");
  EXPECT_EQ(a.options.durationMs, 600000);
  EXPECT_EQ(a.reportPath, "r.json");
  EXPECT_EQ(a.options.reflectSsrc, 4294967295u);
  // --no-reflect clears the reflect flag, while each fault switch sets exactly one field of
  // options.faults, checked together below.
  EXPECT_FALSE(a.options.reflect);
  EXPECT_EQ(a.options.faults.answerFromRequest, 3);
  EXPECT_TRUE(a.options.faults.silent && a.options.faults.wrongSsrc && a.options.faults.answerFromSecondSocket &&
              a.options.faults.malformed && a.options.faults.wrongKey);
  EXPECT_FALSE(a.help);
}

TEST(VoiceServerArgumentsTest, AcceptsRelayOptions) {
  VoiceServerArguments a;
  std::string error;
  ASSERT_TRUE(ParseVoiceServerArguments({"--relay", "--mode", "xsalsa20_poly1305_lite", "--peer-key",
                                         "1111:a.key", "--peer-key", "2222:dir/b:c.key", "--loss", "2.5",
                                         "--jitter-ms", "1000", "--seed", "42", "--replay", "25",
                                         "--replay-silent", "5", "--replay-base-ssrc", "7000"},
                                        &a, &error))
      << error;
  EXPECT_TRUE(a.options.relay);
  ASSERT_EQ(a.peerKeyFiles.size(), 2u);
  EXPECT_EQ(a.peerKeyFiles[0], std::make_pair(1111u, std::string("a.key")));
  // The value is split at its first colon only. So 2222:dir/b:c.key gives SSRC 2222 and keeps
  // dir/b:c.key whole as the file name.
  EXPECT_EQ(a.peerKeyFiles[1], std::make_pair(2222u, std::string("dir/b:c.key")));
  EXPECT_DOUBLE_EQ(a.options.lossPercent, 2.5);
  EXPECT_EQ(a.options.jitterMs, 1000);
  EXPECT_EQ(a.options.seed, 42u);
  EXPECT_EQ(a.options.replaySenders, 25);
  EXPECT_EQ(a.options.replaySilentSenders, 5);
  EXPECT_EQ(a.options.replayBaseSsrc, 7000u);
}

TEST(VoiceServerArgumentsTest, HelpAndErrorsNameWhatIsAllowed) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* errorPart;  // expected in the error
  } cases[] = {
      {{"--help"}, true, ""},
      {{"-h", "--bogus"}, true, ""},
      {{}, true, ""},
      {{"--bogus"}, false, "unknown argument --bogus"},
      {{"--port"}, false, "--port needs a value"},
      {{"--port", "65536"}, false, "from 0 to 65535, not 65536"},
      {{"--port", "x"}, false, "from 0 to 65535"},
      {{"--duration-ms", "0"}, false, "from 1 to 600000"},
      {{"--reflect-ssrc", "0"}, false, "from 1 to 4294967295"},
      {{"--answer-from", "-1"}, false, "from 1 to 1000000"},
      {{"--key-file", "k"}, false, "--key-file needs --mode, one of: xsalsa20_poly1305"},
      {{"--mode", "xsalsa20_poly1305"}, false, "--mode needs --key-file"},
      {{"--key-file", "k", "--mode", "aes"}, false, "unknown mode aes; valid modes: xsalsa20_poly1305"},
      {{"--peer-key", "1:k", "--mode", "xsalsa20_poly1305"}, false, "--peer-key needs --relay"},
      {{"--relay", "--peer-key", "1:k"}, false, "--peer-key needs --mode"},
      {{"--relay", "--peer-key", "0:k"}, false, "SSRC:FILE with an ssrc from 1 to 4294967295, not 0:k"},
      {{"--relay", "--peer-key", "12"}, false, "SSRC:FILE"},
      {{"--relay", "--peer-key", "12:"}, false, "SSRC:FILE"},
      {{"--relay", "--loss", "101"}, false, "--loss takes a percentage from 0 to 100, not 101"},
      {{"--relay", "--loss", "nan"}, false, "--loss takes a percentage"},
      {{"--relay", "--jitter-ms", "1001"}, false, "from 0 to 1000"},
      {{"--loss", "5"}, false, "--loss and --jitter-ms need --relay"},
      {{"--replay", "3"}, false, "--replay and --replay-silent need --relay"},
      {{"--relay", "--replay", "201"}, false, "from 0 to 200"},
      {{"--relay", "--replay-base-ssrc", "0"}, false, "from 1 to 4294967295"},
  };
  // Each case starts from a fresh result and error string, so nothing from an earlier argument
  // list can make a later case pass.
  for (const Case& c : cases) {
    VoiceServerArguments a;
    std::string error;
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    EXPECT_EQ(ParseVoiceServerArguments(c.args, &a, &error), c.ok) << joined;
    // For successful cases errorPart is empty, and finding an empty string returns 0 rather than
    // npos. So this check only constrains the failing cases.
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << joined << ": " << error;
    // An empty list succeeds with help unset. Every other successful case here is a help request.
    // That includes -h followed by --bogus, which shows that an unknown argument after the help
    // flag is not refused.
    if (c.ok && !c.args.empty()) {
      EXPECT_TRUE(a.help) << joined;
    }
  }
  // The usage text must contain this default exactly as written.
  EXPECT_NE(VoiceServerUsage().find("default 30000"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools
