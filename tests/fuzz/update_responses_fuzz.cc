// HTTP answers into the bundle updater, and a commit journal found at start.
// Input: pieces split by "#####". The first is a commit journal left in the
// staging folder beside a few staged files (empty: none); each later piece
// is the raw answer (status line, header fields, body) to the next
// connection the updater opens to a loopback server, which then closes it
// (past the last piece: 404). One check runs to its end, retries taken at
// once on a fake clock. The check always ends; nothing outside the caches
// folder changes; a staging folder stays only with its journal; and every
// file the cached manifest names by a SHA-256 is in place with exactly
// those bytes after the check without a planted journal, and once a planted
// journal of the staged set was completed (at the start or in the check).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/updater/bundle_updater.h"
#include "app/updater/file_utils.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/digest.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/update_data_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::CVNBundleCheckResult;
using cvn::CVNBundleUpdater;

// Answers each connection with the next queued answer, then closes it.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(::listen(listener_, 16) == 0);
    socklen_t length = sizeof address;
    FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the program
  }
  uint16_t port() const { return port_; }
  void setAnswers(std::deque<std::string> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(answers);
  }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request's head, read so closing never resets it.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      for (std::string_view left = answer; !left.empty();) {
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::string> answers_;
};


std::vector<std::string_view> Pieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = input.find("#####");
    pieces.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    input.remove_prefix(at + 5);
  }
}

// A journal's staged files: a file, the bundle and a manifest naming both.
void PlantStaging(std::string_view journal) {
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  auto& files = foundation::FileManager::Default();
  fs::create_directories(staging / "files/assets");
  files.writeAtomically(staging / "files/assets/b.png", "b");
  files.writeAtomically(staging / "files/main.jsbundle", "var origin = 2;\n");
  files.writeAtomically(staging / "manifest.json",
                        R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": ")" +
                            services::Sha256Hex("var origin = 2;\n") + R"(", "assets/b.png": ")" +
                            services::Sha256Hex("b") + R"("}})");
  files.writeAtomically(staging / "journal.json", journal);
}

// Whether a journal names exactly the moves a commit of the staged set
// writes (in any order, with any removals).
bool JournalOfTheStagedSet(std::string_view journal) {
  std::optional<foundation::Value> parsed = foundation::Value::ParseJson(journal);
  const foundation::Array* renames = parsed ? (*parsed)["renames"].array() : nullptr;
  if (!renames) return false;
  std::set<std::pair<std::string, std::string>> moves;
  for (const foundation::Value& entry : *renames) {
    const std::string* from = entry[0].string();
    const std::string* to = entry[1].string();
    if (!from || !to) return false;
    moves.emplace(*from, *to);
  }
  return moves == std::set<std::pair<std::string, std::string>>{
                      {"files/assets/b.png", "assets/b.png"},
                      {"files/main.jsbundle", "main.jsbundle.1.0"},
                      {"manifest.json", "manifest.json.1.0"}};
}

// Every file the cached manifest names by a SHA-256 is in place, with those
// bytes.
void CheckCachedSet() {
  const fs::path manifestPath = CVNBundleUpdater::cacheManifestURL();
  if (!fs::exists(manifestPath)) return;
  foundation::Value manifest = cvn::CVNFileUtils::getDictionaryFromJSONDataAtPath(manifestPath);
  const foundation::Dictionary* hashes = manifest["hashes"].dictionary();
  FUZZ_CHECK(hashes != nullptr);
  for (const auto& [name, hash] : *hashes) {
    const std::string* text = hash.string();
    if (!text || !services::IsSha256Hex(*text)) continue;
    std::optional<fs::path> path = CVNBundleUpdater::CachedFilePath(name);
    FUZZ_CHECK(path.has_value());
    std::optional<std::string> bytes = foundation::ReadFile(*path);
    FUZZ_CHECK(bytes.has_value());
    std::string digest = services::Sha256Hex(*bytes);
    std::transform(digest.begin(), digest.end(), digest.begin(), ::tolower);
    std::string expected = *text;
    std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
    FUZZ_CHECK(digest == expected);
  }
}

}  // namespace

CORVANE_FUZZ_TARGET(update_responses) {
  // The folder goes at exit; the server's thread outlives every input.
  static const corvane::fuzz::UpdateDataFolder folder;
  static RawServer* server = new RawServer();
  folder.Use();
  // Counts the retries the updater sets, to take each at once.
  static std::atomic<int> retries{0};
  retries = 0;
  foundation::SetLogSink([](foundation::LogLevel, std::string_view line) {
    if (line.find("retrying in") != std::string_view::npos) ++retries;
  });

  std::vector<std::string_view> pieces =
      Pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool planted = !pieces[0].empty();
  if (planted) PlantStaging(pieces[0]);
  // A journal naming other moves completes to whatever it names: the cached
  // set is held whole after a planted journal of the staged set only.
  const bool whole = !planted || JournalOfTheStagedSet(pieces[0]);
  server->setAnswers(std::deque<std::string>(pieces.begin() + 1, pieces.end()));

  {
    foundation::ScopedFakeClock clock;
    const fs::path journal = CVNBundleUpdater::StagingFolder() / "journal.json";
    auto updater = CVNBundleUpdater::initWithURLString(
        "http://127.0.0.1:" + std::to_string(server->port()) + "/apps/ios/1.0",
        foundation::Value());
    FUZZ_CHECK(folder.OutsideUnchanged());
    FUZZ_CHECK(!fs::exists(CVNBundleUpdater::StagingFolder()) || fs::exists(journal));
    // The start completed the journal: the set it moved into place is whole.
    if (whole && !fs::exists(journal)) CheckCachedSet();

    std::mutex mutex;
    std::optional<CVNBundleCheckResult> result;
    updater->setCheckObserver([&](const CVNBundleCheckResult& r) {
      std::lock_guard<std::mutex> lock(mutex);
      result = r;
    });
    auto ended = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return result.has_value();
    };
    updater->checkForUpdate();
    int seen = 0;
    while (!ended()) {
      foundation::RunLoop::Main()->runUntil([&] { return ended() || retries > seen; }, 20s);
      if (ended()) break;
      FUZZ_CHECK(retries > seen);  // else the check hangs
      seen = retries;
      clock.advance(60s);
    }
    updater->setCheckObserver(nullptr);
    updater.reset();

    FUZZ_CHECK(folder.OutsideUnchanged());
    FUZZ_CHECK(!fs::exists(CVNBundleUpdater::StagingFolder()) || fs::exists(journal));
    if (!planted || (whole && !fs::exists(journal))) CheckCachedSet();
  }
  folder.EmptyCaches();
  if (foundation::UserDefaults::Standard()->string(cvn::kETagDefaultsKey)) {
    foundation::UserDefaults::Standard()->remove(cvn::kETagDefaultsKey);
  }
  foundation::SetLogSink(nullptr);
}
