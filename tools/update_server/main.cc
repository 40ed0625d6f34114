// corvane_update_server: the loopback update server as a program. Prints
// "listening on http(s)://HOST:PORT" first, serves --root until --duration-ms
// has passed or it receives SIGINT / SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tools/program_support.h"
#include "tools/update_server/lib/update_server.h"

namespace {

// Printed for --help and, through RefuseArguments, with every refused argument; the ranges it
// states match the limits checked below.
constexpr char kUsage[] =
    "usage: corvane_update_server --root DIR [--host 127.0.0.1|::1|localhost] [--port N]\n"
    "         [--duration-ms N] [--report FILE] [--fault PATH=FAULT]...\n"
    "         [--tls-cert FILE --tls-key FILE]\n"
    "  --duration-ms N: stops after N ms (default 60000, at most 600000), or on\n"
    "         SIGINT or SIGTERM, and says so on stderr\n"
    "  FAULT: [N*]status:CODE | delay:MS | hold | html | cut:BYTES | eof:BYTES |\n"
    "         rate:BYTES_A_SECOND | redirect:LOCATION | partial\n";

}  // namespace

// Options come in flag-value pairs. A flag without a value, an unknown flag or a bad value stops
// the program before anything is bound. The server starts first, then gets its faults, and main
// then waits for a signal or for the server to stop itself.
int main(int argc, char** argv) {
  if (foundation::AsksForHelp(argc, argv))
    return foundation::PrintUsage(kUsage);
  using corvane::tools::ParseNumberArgument;
  using foundation::RefuseArguments;
  using corvane::tools::UpdateServer;
  corvane::tools::UpdateServerOptions options;
  std::vector<std::pair<std::string, corvane::tools::UpdateServerFault>> faults;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long number = 0;
    // ok starts as "a value follows"; the numeric and --fault branches replace it with their own
    // parse result.
    bool ok = value != nullptr;
    std::string why = "bad argument " + arg;
    if (arg == "--root" && value) {
      options.root = value;
    } else if (arg == "--host" && value) {
      options.host = value;
    } else if (arg == "--port" && value) {
      ok = ParseNumberArgument(value, 0, 65535, &number);
      if (!ok) why = corvane::tools::NumberRangeError(arg, 0, 65535, value);
      // The cast runs even when parsing failed, but the refusal just below returns before options
      // is used.
      options.port = static_cast<uint16_t>(number);
    } else if (arg == "--duration-ms" && value) {
      ok = ParseNumberArgument(value, 1, corvane::tools::kMaxUpdateServerDurationMs, &number);
      if (!ok) why = corvane::tools::NumberRangeError(arg, 1, corvane::tools::kMaxUpdateServerDurationMs, value);
      options.durationMs = static_cast<int>(number);
    } else if (arg == "--report" && value) {
      options.reportPath = value;
    } else if (arg == "--tls-cert" && value) {
      options.tlsCert = value;
    } else if (arg == "--tls-key" && value) {
      options.tlsKey = value;
    } else if (arg == "--fault" && value) {
      std::string pathAndFault = value;
      // The first "=" splits the path from the rule, so a rule may contain "=" but a path cannot.
      // For example, "/a.json=1*status:500" gives path "/a.json" and rule "1*status:500"; "=hold"
      // has an empty path and is refused.
      size_t equals = pathAndFault.find('=');
      std::string error;
      std::optional<corvane::tools::UpdateServerFault> fault;
      if (equals == std::string::npos || equals == 0)
        error = "takes PATH=FAULT";
      else if (pathAndFault[0] != '/')
        error = "a path must start with \"/\"";
      else
        fault = corvane::tools::ParseUpdateServerFault(pathAndFault.substr(equals + 1), &error);
      ok = fault.has_value();
      if (ok)
        faults.emplace_back(pathAndFault.substr(0, equals), *fault);
      else
        why = "--fault " + pathAndFault + ": " + error;
    } else {
      ok = false;
    }
    if (!ok) {
      return foundation::RefuseArguments("corvane_update_server", why, kUsage);
    }
    // Skips the value this flag consumed.
    ++i;
  }
  if (options.root.empty())
    return foundation::RefuseArguments("corvane_update_server", "--root is needed", kUsage);

  // waitWhile returns the signal that ended the wait, or 0 when the predicate turned false, which
  // the message below tells apart.
  corvane::tools::StopSignals stopSignals;

  // Kept before options is moved into the server, for the closing message.
  const int durationMs = options.durationMs;
  UpdateServer server(std::move(options));
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "corvane_update_server: %s\n", error.c_str());
    return 1;
  }
  // setFault is declared for a running server, so faults are applied only after start succeeds.
  for (auto& [path, fault] : faults)
    server.setFault(path, std::move(fault));
  // This is the first line on stdout and is flushed at once, so a parent reading through a pipe
  // learns the port without waiting for the buffer to fill.
  std::printf("listening on %s\n", server.baseUrl().c_str());
  std::fflush(stdout);

  const int signal = stopSignals.waitWhile([&] { return server.isRunning(); });
  // stop may be called again, so it runs whether the server's own timer or a signal ended the
  // wait.
  server.stop();
  // Else a client started later only fails to connect, and nothing says why.
  if (signal != 0)
    std::fprintf(stderr, "corvane_update_server: stopped by %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  else
    std::fprintf(stderr, "corvane_update_server: stopped after %d ms (--duration-ms)\n", durationMs);
  // A signal and the duration running out both count as a normal end.
  return 0;
}
