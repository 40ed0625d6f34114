// corvane_voice_server: the loopback voice server as a program. Prints the
// bound port on its first line, runs until --duration-ms has passed or it
// receives SIGINT / SIGTERM, then writes its report.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/program_support.h"
#include "tools/voice_server/lib/voice_server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: corvane_voice_server [--host 127.0.0.1|::1] [--port N] [--key-file FILE "
               "--mode NAME]\n"
               "         [--duration-ms N] [--report FILE] [--reflect-ssrc N] [--no-reflect]\n"
               "         [--silent] [--answer-from N] [--wrong-ssrc] [--second-socket]\n"
               "         [--malformed] [--wrong-key]\n");
}

}  // namespace

int main(int argc, char** argv) {
  using corvane::tools::ParseNumberArgument;
  using corvane::tools::VoiceServer;
  corvane::tools::VoiceServerOptions options;
  std::string keyFile;
  std::string reportPath;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long number = 0;
    bool ok = true;
    if (arg == "--host" && value) {
      options.host = value;
      ++i;
    } else if (arg == "--port" && value) {
      ok = ParseNumberArgument(value, 0, 65535, &number);
      options.port = static_cast<uint16_t>(number);
      ++i;
    } else if (arg == "--key-file" && value) {
      keyFile = value;
      ++i;
    } else if (arg == "--mode" && value) {
      options.mode = value;
      ++i;
    } else if (arg == "--duration-ms" && value) {
      ok = ParseNumberArgument(value, 1, corvane::tools::kMaxVoiceServerDurationMs, &number);
      options.durationMs = static_cast<int>(number);
      ++i;
    } else if (arg == "--report" && value) {
      reportPath = value;
      ++i;
    } else if (arg == "--reflect-ssrc" && value) {
      ok = ParseNumberArgument(value, 1, UINT32_MAX, &number);
      options.reflectSsrc = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--answer-from" && value) {
      ok = ParseNumberArgument(value, 1, 1000000, &number);
      options.faults.answerFromRequest = static_cast<int>(number);
      ++i;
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
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "corvane_voice_server: bad argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }

  std::string error;
  if (!keyFile.empty() && !corvane::tools::LoadKeyFile(keyFile, &options.key, &error)) {
    std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
    return 2;
  }

  corvane::tools::StopSignals stopSignals;

  VoiceServer server(std::move(options));
  if (!server.Start(&error)) {
    std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  stopSignals.waitWhile([&] { return server.IsRunning(); });
  server.Stop();

  if (!reportPath.empty()) {
    if (!server.WriteReport(reportPath, &error)) {
      std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
