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
#include <vector>

#include "tools/program_support.h"
#include "tools/voice_server/lib/arguments.h"
#include "tools/voice_server/lib/voice_server.h"

// Exits 2 for bad arguments, an unreadable key file or an unwritable report path; 1 when the
// server cannot start or the report cannot be written; 0 otherwise.
int main(int argc, char** argv) {
  corvane::tools::KeepSecretsOutOfCoreDumps();  // the media keys
  using corvane::tools::VoiceServer;
  corvane::tools::VoiceServerArguments arguments;
  std::string error;
  // Parses every argument after the program name. On failure, error holds the reason and the usage
  // text follows it on stderr.
  if (!corvane::tools::ParseVoiceServerArguments(std::vector<std::string>(argv + 1, argv + argc), &arguments,
                                                 &error)) {
    std::fprintf(stderr, "corvane_voice_server: %s\n%s", error.c_str(),
                 corvane::tools::VoiceServerUsage().c_str());
    return 2;
  }
  if (arguments.help) {
    std::fputs(corvane::tools::VoiceServerUsage().c_str(), stdout);
    return 0;
  }
  corvane::tools::VoiceServerOptions& options = arguments.options;
  if (!arguments.keyFile.empty() &&
      !corvane::tools::LoadKeyFile(arguments.keyFile, &options.key, &error)) {
    std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
    return 2;
  }
  for (const auto& [ssrc, file] : arguments.peerKeyFiles) {
    // operator[] makes the peerKeys entry for this ssrc before the load fills it; the first
    // failing file ends the program.
    if (!corvane::tools::LoadKeyFile(file, &options.peerKeys[ssrc], &error)) {
      std::fprintf(stderr, "corvane_voice_server: peer %u: %s\n", ssrc, error.c_str());
      return 2;
    }
  }
  // An unwritable report path fails now, not after the whole run.
  if (!arguments.reportPath.empty()) {
    // Append mode creates a missing file but leaves an existing file's contents alone.
    if (FILE* probe = std::fopen(arguments.reportPath.c_str(), "a")) {
      std::fclose(probe);
    } else {
      std::fprintf(stderr, "corvane_voice_server: cannot write report %s: %s\n",
                   arguments.reportPath.c_str(), std::strerror(errno));
      return 2;
    }
  }

  corvane::tools::StopSignals stopSignals;

  // Read before the move below, after which options is no longer used.
  const int durationMs = options.durationMs;
  VoiceServer server(std::move(options));
  if (!server.Start(&error)) {
    std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
    return 1;
  }
  // The port goes alone to stdout and is flushed at once, so a process reading the first line sees
  // it even through a pipe; everything else goes to stderr.
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  std::fprintf(stderr, "corvane_voice_server: serving on port %u for %d ms (--duration-ms)\n",
               static_cast<unsigned>(server.port()), durationMs);

  // A zero result means the server stopped running by itself; any other value is taken as SIGINT
  // or SIGTERM.
  const int signal = stopSignals.waitWhile([&] { return server.IsRunning(); });
  server.Stop();
  if (signal != 0) {
    std::fprintf(stderr, "corvane_voice_server: stopped by %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  }

  if (!arguments.reportPath.empty()) {
    // Null tells WriteReport the run ended without a signal.
    const char* stoppedBy = signal == 0 ? nullptr : signal == SIGINT ? "SIGINT" : "SIGTERM";
    if (!server.WriteReport(arguments.reportPath, &error, stoppedBy)) {
      std::fprintf(stderr, "corvane_voice_server: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
