#pragma once

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/secret_store.h"
#include "platform/foundation/command_line.h"

// Pieces the programs share.
namespace corvane::tools {

// A platform log line as stderr shows it without a sink: "[W] text".
inline std::string TaggedLogLine(foundation::LogLevel level, std::string_view line) {
  static constexpr char kTags[] = "VIWE";
  const auto index = static_cast<size_t>(level);
  return std::string("[") + (index < 4 ? kTags[index] : '?') + "] " + std::string(line);
}

// What to say of a flag whose value is not a whole number within [min, max].
inline std::string NumberRangeError(std::string_view flag, long long min, long long max,
                                    const char* value) {
  return std::string(flag) + " takes a whole number from " + std::to_string(min) + " to " +
         std::to_string(max) + (value ? std::string(", not ") + value : std::string());
}

// A whole decimal number within [min, max].
inline bool ParseNumberArgument(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max)
    return false;
  *out = value;
  return true;
}

// A percentage from 0 to 100, fractions allowed.
inline bool ParsePercentArgument(const char* text, double* out) {
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value >= 0.0 && value <= 100.0))
    return false;
  *out = value;
  return true;
}

// SIGINT and SIGTERM, taken synchronously: construct before starting any
// thread, so every thread inherits the mask.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Returns once `running` turns false (0) or a stop signal arrives (its number).
  int waitWhile(const std::function<bool()>& running) {
    while (running()) {
      timespec tick{0, 100 * 1000 * 1000};
      int signal = sigtimedwait(&signals_, nullptr, &tick);
      if (signal > 0)
        return signal;
    }
    return 0;
  }

 private:
  sigset_t signals_;
};

// A core dump (or gcore) would hold the login token and the media keys: a
// program that holds them is made non-dumpable, unless CORVANE_CORE_DUMPS=1
// asks for dumps while debugging.
inline void KeepSecretsOutOfCoreDumps() {
  const char* wanted = std::getenv("CORVANE_CORE_DUMPS");
  if (wanted && std::string_view(wanted) == "1")
    return;
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The application's folders as the host and the update check lay them out:
// caches, tmp, defaults and secrets under `dataDir`, the bundle's resources
// (info.json, the built-in bundle) from `resources`. `dataDir` is created
// 0700 when absent and must be the user's own, writable by nobody else, with
// every folder above it root's or the user's and not open to others (unless
// sticky); it is then held open, and every file in it is opened beneath it
// (data_folder.h). A refused data folder is one line on stderr naming
// `program`; with `dataRefused` the setup goes on without it (nothing in it
// is read or written), else it fails; so does a folder in it that cannot be
// made (one line naming it). False, with one line, when the resources hold no
// info.json or it gives no short version.
inline bool SetUpAppFolders(const char* program, const std::string& dataDir,
                            const std::string& resources, bool* dataRefused = nullptr) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path data = fs::absolute(dataDir, ec);
  std::string error;
  const bool made =
      foundation::MakeOwnFolder(data, foundation::FolderPrivacy::kNoOthersWrite, &error);
  // Remembered when refused, so that nothing inside is used.
  const bool held = made && foundation::HoldDataFolder(data, &error);
  if (!made) foundation::RefuseDataFolder(data);
  if (!held) {
    std::fprintf(stderr, "%s: refused data folder: %s\n", program, error.c_str());
    if (!dataRefused) return false;
    *dataRefused = true;
  }
  for (const char* folder : {"caches", "tmp", "defaults"}) {
    if (!held || fs::exists(fs::symlink_status(data / folder, ec))) continue;
    if (!foundation::MakeOwnFolder(data / folder, foundation::FolderPrivacy::kNoOthersWrite,
                                   &error)) {
      // A full disk, say (caches are what a phone purges when storage runs
      // low): this launch goes on as with a refused folder, a later one
      // makes the folder.
      std::fprintf(stderr, "%s: cannot create %s: %s%s\n", program, (data / folder).c_str(),
                   error.c_str(), dataRefused ? "; running without the data folder" : "");
      if (!dataRefused) return false;
      foundation::RefuseDataFolder(data);
      *dataRefused = true;
      break;
    }
  }
  foundation::FileManager::Default().setCachesDirectory(data / "caches");
  foundation::FileManager::Default().setTemporaryDirectory(data / "tmp");
  foundation::UserDefaults::SetStorageFolder(data / "defaults");
  services::SecretStore::Default().setStorageFolder(data / "secrets");
  foundation::Bundle::Main().setResourceFolder(fs::absolute(resources, ec));
  // A mistyped --resources is the usual cause: name the file, not the key.
  if (!fs::is_regular_file(fs::absolute(resources, ec) / "info.json", ec)) {
    std::fprintf(stderr, "%s: no info.json in %s (--resources: the folder with the app's info.json)\n",
                 program, resources.c_str());
    return false;
  }
  if (!foundation::Bundle::Main().infoValue(foundation::kInfoShortVersion).string()) {
    std::fprintf(stderr, "%s: no %s in %s/info.json\n", program,
                 std::string(foundation::kInfoShortVersion).c_str(), resources.c_str());
    return false;
  }
  return true;
}

// An update origin: "http://" or "https://", a host (a name, an IPv4
// address, or an IPv6 address in brackets) and an optional port 1-65535;
// with `allowPath`, a path may follow. No user, query or fragment. `out`
// gets the text without trailing slashes.
inline bool ParseUpdateOrigin(std::string_view text, bool allowPath, std::string* out) {
  std::string_view rest = text;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (rest.size() == text.size()) return false;
  for (char c : rest) {
    if (c <= ' ' || c == 0x7f || c == '@' || c == '?' || c == '#' || c == '\\') return false;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!allowPath && path.find_first_not_of('/') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  auto isHostChar = [](char c, bool bracketed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || (bracketed && c == ':');
  };
  bool bracketed = !host.empty() && host.front() == '[';
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHostChar(c, bracketed)) return false;
  }
  if (hasPort) {
    long long number = 0;
    const std::string digits(port);
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        !ParseNumberArgument(digits.c_str(), 1, 65535, &number)) {
      return false;
    }
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  *out = std::string(text);
  return true;
}

// One line to `stream`, flushed (the programs' output is read as it comes).
inline void PrintLine(FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

}  // namespace corvane::tools
