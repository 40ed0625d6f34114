/*
 * Turns the voice server's command line into VoiceServerArguments and builds the usage text that
 * documents it. Parsing walks the arguments once: each option is either a flag or takes the next
 * argument as its value, and numbers are checked against the same ranges the usage text prints.
 * Once every argument is read, rules that span options are checked: loss, jitter, replay and peer
 * keys need --relay, and a key needs --mode and the reverse. ValidModes feeds both the usage text
 * and the mode errors, so they always list the same modes.
 */
#include "tools/voice_server/lib/arguments.h"

#include <cstdint>
#include <cstdlib>

#include "native/encryption/packet_crypter.h"
#include "tools/program_support.h"

namespace corvane::tools {
namespace {

// Upper bound of --answer-from, shared by the range check and the usage text.
constexpr long long kMaxAnswerFrom = 1000000;

// Joins the crypter's mode names with ", "; two modes A and B give "A, B", and no modes give an
// empty string.
std::string ValidModes() {
  std::vector<std::string> modes;
  PacketCrypter::GetEncryptionModes(modes);
  std::string text;
  for (const std::string& mode : modes) text += (text.empty() ? "" : ", ") + mode;
  return text;
}

}  // namespace

// Ranges and defaults come from the same constants the parser checks, and defaults from a
// default-built VoiceServerOptions, so the text follows any change to them; the seconds are
// whole-second integer division of the millisecond constants.
std::string VoiceServerUsage() {
  return "usage: corvane_voice_server [options]\n"
         "  --host 127.0.0.1|::1|localhost   loopback address to serve (default 127.0.0.1)\n"
         "  --port N                         0 to 65535, 0 picks a free port (default 0)\n"
         "  --key-file FILE --mode NAME      32-byte key (64 hex digits or raw) and its mode:\n"
         "                                   " + ValidModes() + "\n"
         "  --duration-ms N                  stop after N ms, 1 to " +
         std::to_string(kMaxVoiceServerDurationMs) + " (default " +
         std::to_string(VoiceServerOptions().durationMs) + ")\n"
         "  --report FILE                    write a JSON report there when stopped\n"
         "  --reflect-ssrc N                 SSRC of reflected audio, 1 to 4294967295\n"
         "  --no-reflect                     do not send audio back\n"
         "  --relay                          relay media between peers instead of reflecting; a peer\n"
         "                                   that sends nothing under its key within " +
         std::to_string(kUnconfirmedPeerHoldMs / 1000) + " s of its\n"
         "                                   discovery request, or nothing at all for " +
         std::to_string(kSilentPeerDropMs / 1000) + " s, loses its place\n"
         "  --peer-key SSRC:FILE             the key of the peer with that ssrc (relay; repeatable;\n"
         "                                   others use --key-file)\n"
         "  --loss PERCENT                   relay: drop this share of datagrams, 0 to 100\n"
         "  --jitter-ms N                    relay: delay each datagram by 0 to N ms, N up to " +
         std::to_string(kMaxRelayJitterMs) + "\n"
         "  --seed N                         relay: seed of loss and delay (default 1)\n"
         "  --replay N                       relay: N speakers (Opus tones) send to every peer, every 20 ms\n"
         "  --replay-silent N                relay: N more senders of silence frames only\n"
         "  --replay-base-ssrc N             relay: the first replayed ssrc (default " +
         std::to_string(VoiceServerOptions().replayBaseSsrc) + "); " +
         std::to_string(kMaxReplaySenders) + " senders at most\n"
         "  faults: --silent --answer-from N (1 to " + std::to_string(kMaxAnswerFrom) +
         ") --wrong-ssrc --second-socket --malformed --wrong-key\n"
         "  --help, -h                       this text\n"
         "Prints the bound port on its first line; stops at the duration, SIGINT or SIGTERM.\n";
}

bool ParseVoiceServerArguments(const std::vector<std::string>& args, VoiceServerArguments* out,
                               std::string* error) {
  // Filled locally and moved into *out only on success, so a failed parse leaves *out as it was.
  VoiceServerArguments parsed;
  VoiceServerOptions& options = parsed.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The next argument, or null at the end; read for every option, but consumed (and i advanced)
    // only for names in kWithValue.
    const char* value = i + 1 < args.size() ? args[i + 1].c_str() : nullptr;
    // A numeric option's value within [min, max]; the error names the range.
    auto number = [&](long long min, long long max, long long* result) {
      // NumberRangeError also gets the value when it is null, so the message can cover a missing
      // value as well as a value out of range.
      if (value && ParseNumberArgument(value, min, max, result)) return true;
      *error = NumberRangeError(arg, min, max, value);
      return false;
    };
    // Every branch below that reads `value` must be listed here; otherwise a missing value is not
    // caught before it is used, and the value is not skipped and is then parsed as an option.
    static const char* const kWithValue[] = {"--host",        "--port",   "--key-file",     "--mode",
                                             "--duration-ms", "--report", "--reflect-ssrc", "--answer-from",
                                             "--peer-key",    "--loss",   "--jitter-ms",    "--seed",
                                             "--replay",      "--replay-silent", "--replay-base-ssrc"};
    bool takesValue = false;
    for (const char* name : kWithValue) takesValue = takesValue || arg == name;
    // Checked before the branches, so each of them may use `value` as non-null.
    if (takesValue && !value) {
      *error = arg + " needs a value";
      return false;
    }
    long long n = 0;
    // Returns at once: later arguments, even unknown ones, and the checks after the loop are
    // skipped. "--help --bogus" succeeds, but "--bogus --help" fails at --bogus.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      *out = std::move(parsed);
      return true;
    } else if (arg == "--host") {
      // Only "localhost" is rewritten; other hosts are stored as given and not checked here.
      options.host = std::string(value) == "localhost" ? "127.0.0.1" : value;
    } else if (arg == "--port") {
      if (!number(0, 65535, &n)) return false;
      options.port = static_cast<uint16_t>(n);
    } else if (arg == "--key-file") {
      parsed.keyFile = value;
    } else if (arg == "--mode") {
      // An unknown name maps to kEncryptionNone, which is therefore refused as a mode.
      if (EncryptionModeFromString(value) == kEncryptionNone) {
        *error = std::string("unknown mode ") + value + "; valid modes: " + ValidModes();
        return false;
      }
      options.mode = value;
    } else if (arg == "--duration-ms") {
      if (!number(1, kMaxVoiceServerDurationMs, &n)) return false;
      options.durationMs = static_cast<int>(n);
    } else if (arg == "--report") {
      parsed.reportPath = value;
    } else if (arg == "--reflect-ssrc") {
      if (!number(1, UINT32_MAX, &n)) return false;
      options.reflectSsrc = static_cast<uint32_t>(n);
    } else if (arg == "--answer-from") {
      if (!number(1, kMaxAnswerFrom, &n)) return false;
      options.faults.answerFromRequest = static_cast<int>(n);
    } else if (arg == "--relay") {
      options.relay = true;
    } else if (arg == "--peer-key") {
      // Split at the first colon, so "7:keys/a" gives ssrc 7 and file "keys/a", and the file part
      // may itself contain colons; a missing colon or an empty file is refused.
      const std::string text = value;
      const size_t colon = text.find(':');
      long long ssrc = 0;
      if (colon == std::string::npos || colon + 1 == text.size() ||
          !ParseNumberArgument(text.substr(0, colon).c_str(), 1, UINT32_MAX, &ssrc)) {
        *error = "--peer-key takes SSRC:FILE with an ssrc from 1 to 4294967295, not " + text;
        return false;
      }
      // Repeated ssrcs are all kept, in the order given.
      parsed.peerKeyFiles.emplace_back(static_cast<uint32_t>(ssrc), text.substr(colon + 1));
    } else if (arg == "--loss") {
      // The percentage is written straight into the options, with no separate range call.
      if (!ParsePercentArgument(value, &options.lossPercent)) {
        *error = std::string("--loss takes a percentage from 0 to 100, not ") + value;
        return false;
      }
    } else if (arg == "--jitter-ms") {
      if (!number(0, kMaxRelayJitterMs, &n)) return false;
      options.jitterMs = static_cast<int>(n);
    } else if (arg == "--seed") {
      // Capped at INT64_MAX because numbers are parsed as long long.
      if (!number(0, INT64_MAX, &n)) return false;
      options.seed = static_cast<uint64_t>(n);
    } else if (arg == "--replay") {
      if (!number(0, kMaxReplaySenders, &n)) return false;
      options.replaySenders = static_cast<int>(n);
    } else if (arg == "--replay-silent") {
      if (!number(0, kMaxReplaySenders, &n)) return false;
      options.replaySilentSenders = static_cast<int>(n);
    } else if (arg == "--replay-base-ssrc") {
      if (!number(1, UINT32_MAX, &n)) return false;
      options.replayBaseSsrc = static_cast<uint32_t>(n);
    } else if (arg == "--no-reflect") {
      options.reflect = false;
    } else if (arg == "--silent") {
      options.faults.silent = true;
    } else if (arg == "--wrong-ssrc") {
      options.faults.wrongSsrc = true;
    } else if (arg == "--second-socket") {
      options.faults.answerFromSecondSocket = true;
    } else if (arg == "--malformed") {
      options.faults.malformed = true;
    } else if (arg == "--wrong-key") {
      options.faults.wrongKey = true;
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
    // Skips the value just used.
    if (takesValue) ++i;
  }
  // Checked after the loop, so these rules hold whatever order the options come in.
  if (!parsed.peerKeyFiles.empty() && !options.relay) {
    *error = "--peer-key needs --relay";
    return false;
  }
  // Uses the values, not the presence of the flags: "--loss 0" or "--jitter-ms 0" passes without
  // --relay.
  if (!options.relay && (options.lossPercent > 0.0 || options.jitterMs > 0)) {
    *error = "--loss and --jitter-ms need --relay";
    return false;
  }
  if (!options.relay && options.replaySenders + options.replaySilentSenders > 0) {
    *error = "--replay and --replay-silent need --relay";
    return false;
  }
  if (!parsed.peerKeyFiles.empty() && options.mode.empty()) {
    *error = "--peer-key needs --mode, one of: " + ValidModes();
    return false;
  }
  if (!parsed.keyFile.empty() && options.mode.empty()) {
    *error = "--key-file needs --mode, one of: " + ValidModes();
    return false;
  }
  // A mode needs at least one key source: --key-file or a --peer-key.
  if (parsed.keyFile.empty() && parsed.peerKeyFiles.empty() && !options.mode.empty()) {
    *error = "--mode needs --key-file";
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace corvane::tools
