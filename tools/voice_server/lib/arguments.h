#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools {

// The voice server program's command line.
struct VoiceServerArguments {
  VoiceServerOptions options;
  std::string keyFile;
  // --peer-key SSRC:FILE, in the order given.
  std::vector<std::pair<uint32_t, std::string>> peerKeyFiles;
  std::string reportPath;
  bool help = false;  // --help or -h: print the usage and exit 0
};

// The usage text, with every option's range and default.
std::string VoiceServerUsage();

// Parses the arguments after the program name. False with a message that
// names the argument and what it allows.
bool ParseVoiceServerArguments(const std::vector<std::string>& args, VoiceServerArguments* out,
                               std::string* error);

}  // namespace corvane::tools
