// corvane_demo: the whole system on one machine. Starts the loopback voice
// server (relay) and update server as child processes with fresh keys, runs
// the corvane host twice on a fresh data folder (the built-in bundle makes a
// call, shows the chat and takes an update; the next launch starts the
// cached bundle), prints one line per step and a summary, then "demo: OK" or
// "demo: FAILED: <step>: <why>" (exit 0 or 1; 2 for bad arguments; on Ctrl-C
// "demo: interrupted", exit 130). Every
// wait is bounded and every child is ended by its own process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <jsoncpp/json/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/source_tree.h"
#include "tools/key_leak/key_leak_scanner.h"
#include "tools/program_support.h"

// GCC 12 reports the string concatenations here as overlapping copies of
// impossible sizes (-Wrestrict, a known false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cipher mode is passed unchanged to the voice server and, in the properties file, to the
// bundle, so both sides of the relay agree on it.
constexpr char kMode[] = "xsalsa20_poly1305_lite";
// Two peers, one per key; index i of this array pairs with keys_[i], the key file key_<ssrc> and
// the props user "u<i+1>".
constexpr uint32_t kSsrcs[] = {1111, 2222};
// The servers stop by themselves after this, whatever happens to the demo.
constexpr int kServerLifetimeMs = 120000;
// How long each server may take to print its first stdout line (the port or the "listening on"
// line) after it is started.
constexpr auto kServerStartLimit = 15s;
// The first launch: a call, the chat, an update; the second: the cached
// bundle and an update check.
constexpr auto kFirstLaunchLimit = 60s;
// Also passed to the host as --run-for in whole seconds, so the host's own limit matches the
// demo's wait.
constexpr auto kSecondLaunchLimit = 30s;
// The wait for a host's exit after its output was read to the end.
constexpr auto kExitLimit = 20s;
// The quotes are part of the text searched for, so only the quoted origin literal in the bundle is
// replaced, not other uses of the same words.
constexpr char kBuiltInOrigin[] = "'built-in'";
constexpr char kUpdateOrigin[] = "'update 2'";

// Set only by OnStopSignal; readLine, waitExit and fail read it, so Ctrl-C ends every wait within
// one poll or nap.
volatile sig_atomic_t interrupted = 0;

// The polling interval of waitExit and stop: 20 ms.
void Nap() { usleep(20 * 1000); }

// The last `lines` lines of `text`.
std::string Tail(const std::string& text, size_t lines) {
  // A trailing newline does not count as a line of its own. For "a\nb\nc\n" and 2 lines: at goes 6
  // to 5, then to 3 with one line counted, then to 1 with two, giving "b\nc\n".
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0) {
    size_t previous = text.rfind('\n', at - 1);
    // Fewer newlines than lines asked for: the whole text.
    if (previous == std::string::npos) return text;
    at = previous;
    if (--lines == 0) return text.substr(at + 1);
  }
  return text;
}

// A missing or unreadable file gives an empty string, with no error reported.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The mode goes to open and again to fchmod: the open mode is narrowed by the umask and is ignored
// when the file already exists, so fchmod is what sets the final permissions.
bool WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);
  size_t done = 0;
  // write may take only part of the buffer; the loop continues from where it stopped, and a zero
  // or failed write fails the whole file.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// One child process: stdout read line by line, stdin written on request,
// stderr into a file. Ended by its pid (SIGTERM, then SIGKILL) when it is
// dropped; dies with the demo if the demo dies.
class Child {
 public:
  // `scanner` and `leak` belong to the Demo and must outlive this child; every line read and the
  // stderr file are checked against the keys, and only the first find is written to *leak.
  Child(std::string name, const corvane::tools::KeyLeakScanner& scanner, std::string* leak)
      : name_(std::move(name)), scanner_(scanner), leak_(leak) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // The pipes are close-on-exec so the program keeps only the ends dup2 puts on 0, 1 and 2 (dup2
  // clears the flag on the copies).
  bool start(const std::vector<std::string>& args, const fs::path& errFile, std::string* error) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
      *error = "cannot write " + errFile.string();
      return false;
    }
    errFile_ = errFile;
    std::vector<char*> argv;
    // execv needs non-const char pointers, so the arguments are copied and pointed into; the copy
    // lives until execv is called.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether the demo already died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent died between fork and prctl: the death signal would never come, so the child
      // gives up.
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      // Signal dispositions set to ignore and the signal mask survive exec; the demo ignores
      // SIGPIPE, so both are put back to the defaults for the program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      execv(argv[0], argv.data());
      // Reached only when execv failed; 127 then shows up as the exit code in exitText.
      _exit(127);
    }
    // The parent's copy of the stdout write end must go, or readLine would never see the end of
    // output after the child exits.
    close(out[1]);
    close(in[0]);
    close(err);
    // On fork failure the child-side ends are already closed above; only the parent's ends remain
    // to close.
    if (pid_ < 0) {
      close(out[0]);
      close(in[1]);
      *error = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    out_ = out[0];
    in_ = in[1];
    return true;
  }

  // The next stdout line before `deadline`; nullopt at the deadline, at the
  // end of its output or on an interruption (`why` says which).
  std::optional<std::string> readLine(Clock::time_point deadline, std::string* why) {
    for (;;) {
      // Lines already buffered come out first, even after the pipe closed, so nothing the child
      // printed before exiting is lost.
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scan(line);
        return line;
      }
      if (out_ < 0) {
        *why = name_ + " ended its output" + exitText();
        return std::nullopt;
      }
      if (interrupted) {
        *why = "interrupted";
        return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        *why = "no word from " + name_ + " within its bound";
        return std::nullopt;
      }
      pollfd fd{out_, POLLIN, 0};
      // Waits at most 200 ms at a time so an interruption or the deadline is noticed; a timeout or
      // EINTR just loops back to those checks.
      int ready = poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n > 0) {
        // output_ keeps everything for output(); buffer_ holds only what has not been returned as
        // a line yet.
        output_.append(chunk, static_cast<size_t>(n));
        buffer_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(out_);
        out_ = -1;
        // A final line without a newline gets one, so it is still returned before the "ended its
        // output" result.
        if (!buffer_.empty()) buffer_ += '\n';
      }
    }
  }

  void write(const std::string& text) {
    // With SIGPIPE ignored a write to a child that closed stdin fails with an error; stdin is then
    // closed and later writes do nothing.
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
      close(in_);
      in_ = -1;
    }
  }

  // Whether it still runs (reaps it when it has ended).
  bool running() {
    // pid_ stays -1 before start and after a failed fork, so an unstarted child never counts as
    // running.
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    // WNOHANG reaps without blocking; the status is kept for waitExit and exitText, and exited_
    // stops any second waitpid on the same pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  // Waits for its exit until `deadline`; its exit code, or -1.
  int waitExit(Clock::time_point deadline) {
    while (running() && Clock::now() < deadline && !interrupted) Nap();
    // Still running here means the deadline or an interruption ended the wait.
    if (running()) return -1;
    // A death by signal also gives -1, like a timeout.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // SIGTERM by pid, a bounded wait, then SIGKILL.
  void stop() {
    // Called by the destructor as well, so dropping a Child always ends its process and closes its
    // pipes.
    if (running()) {
      kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + 10s;
      while (running() && Clock::now() < deadline) Nap();
      if (running()) {
        // After 10 s without exiting: SIGKILL and a blocking wait, which cannot hang since SIGKILL
        // cannot be caught.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = status;
      }
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    out_ = in_ = -1;
    // The stderr file is complete only once the process ended, so it is scanned here, once.
    scanErrors();
  }

  // Everything it wrote on stdout so far, and its stderr file.
  const std::string& output() const { return output_; }
  // Read from disk on each call; empty before start.
  std::string errors() const { return errFile_.empty() ? "" : ReadText(errFile_); }
  const std::string& name() const { return name_; }

 private:
  // Empty while the process still runs; otherwise " (exit N)" or " (signal N)" for the failure
  // messages.
  std::string exitText() {
    if (running()) return "";
    if (WIFEXITED(status_)) return " (exit " + std::to_string(WEXITSTATUS(status_)) + ")";
    if (WIFSIGNALED(status_)) return " (signal " + std::to_string(WTERMSIG(status_)) + ")";
    return "";
  }
  void scan(const std::string& text) {
    std::string found = scanner_.Find(text);
    // Only the first leak found is recorded; later finds leave *leak_ as it is.
    if (!found.empty() && leak_->empty()) *leak_ = found + " in the output of " + name_;
  }
  void scanErrors() {
    if (!scannedErrors_ && !errFile_.empty()) {
      scannedErrors_ = true;
      scan(errors());
    }
  }

  std::string name_;
  const corvane::tools::KeyLeakScanner& scanner_;
  std::string* leak_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::string output_;
  fs::path errFile_;
  bool scannedErrors_ = false;
};


// No indentation makes the JSON one line; emitUTF8 writes non-ASCII characters as they are instead
// of as escapes.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// One zlib stream over every message, each ended by a sync flush, as the
// service's gateway sends them; framed for the host's websocket feed.
std::optional<std::string> GatewayFeed(const std::vector<std::string>& messages) {
  // One deflate stream for all messages: later messages can refer back to bytes of earlier ones,
  // so each frame can be inflated only in order, by a single stream.
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) return std::nullopt;
  std::string feed;
  bool ok = true;
  for (const std::string& message : messages) {
    std::string frame;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    stream.avail_in = static_cast<uInt>(message.size());
    do {
      char chunk[16384];
      stream.next_out = reinterpret_cast<Bytef*>(chunk);
      stream.avail_out = sizeof(chunk);
      // Z_SYNC_FLUSH ends each frame on a byte boundary with everything so far output, so the
      // receiver can inflate a frame as soon as it arrives.
      if (deflate(&stream, Z_SYNC_FLUSH) == Z_STREAM_ERROR) ok = false;
      frame.append(chunk, sizeof(chunk) - stream.avail_out);
    } while (ok && stream.avail_out == 0);
    const uint32_t n = static_cast<uint32_t>(frame.size());
    // A 4-byte big-endian length before each frame: a 300-byte frame gets 00 00 01 2C.
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    feed.append(length, 4);
    feed += frame;
  }
  deflateEnd(&stream);
  // deflateEnd runs on failure too, so the stream's memory is freed either way.
  if (!ok) return std::nullopt;
  return feed;
}

// The search resumes after the inserted text, so a `to` that contains `from` cannot loop. Example:
// Replace("'update 2'", "'", "") gives "update 2".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Port 0 lets each server pick a free port and report it.
struct Options {
  fs::path out = "out";
  long long voicePort = 0;
  long long updatePort = 0;
};

constexpr char kUsage[] =
    "usage: corvane_demo [--out DIR] [--voice-port N] [--update-port N]\n"
    "Runs the loopback voice server (relay) and update server and the corvane host\n"
    "with its built-in bundle: a voice call, the chat screen, a bundle update and the\n"
    "next launch on the cached bundle. Prints each step, a summary and \"demo: OK\".\n"
    "  --out DIR          where the chat's PNG and view-tree dump go (default: out)\n"
    "  --voice-port N     the voice server's UDP port, 0 to 65535 (default 0: a free one)\n"
    "  --update-port N    the update server's TCP port, 0 to 65535 (default 0: a free one)\n";

class Demo {
 public:
  // Nothing runs until run(); the destructor cleans up after any outcome.
  explicit Demo(Options options) : options_(std::move(options)) {}
  ~Demo() {
    // Children first (by pid), then the folder with the keys.
    host_.reset();
    // Each reset ends that child by its pid through Child's destructor.
    updateServer_.reset();
    voiceServer_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
    // A run that did not end OK leaves the last good picture alone.
    if (!pngNew_.empty()) fs::remove(pngNew_, ec);
    if (!dumpNew_.empty()) fs::remove(dumpNew_, ec);
  }

  // The order is fixed: the voice server needs the key files, the properties need its port, the
  // conversation needs the update server's origin, and the leak check needs the servers stopped so
  // their stderr was scanned.
  int run() {
    const auto started = Clock::now();
    std::string why;
    // The name of the stage in progress; fail puts it in the FAILED line.
    const char* step = "setup";
    auto fail = [&](const std::string& text) {
      // Ctrl-C is the user's choice, not a fault: no step, no quoted output.
      if (interrupted) {
        say("demo: interrupted");
        // 130 is the usual shell exit code for a process ended by SIGINT.
        return 130;
      }
      say(std::string("demo: FAILED: ") + step + ": " + text);
      return 1;
    };
    if (!setup(&why)) return fail(why);
    step = "keys";
    if (!makeKeys(&why)) return fail(why);
    step = "voice server";
    if (!startVoiceServer(&why)) return fail(why);
    step = "update server";
    if (!startUpdateServer(&why)) return fail(why);
    step = "first launch";
    if (!firstLaunch(&why)) return fail(why);
    step = "second launch";
    if (!secondLaunch(&why)) return fail(why);
    step = "voice server report";
    if (!stopServers(&why)) return fail(why);
    step = "key leak check";
    scanFiles();
    // Leaks seen earlier in child output and the demo's own lines also end up in leak_ and are
    // reported here.
    if (!leak_.empty()) return fail("a key leaked: " + leak_);
    step = "picture";
    if (!publishPicture(&why)) return fail(why);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    printSummary(seconds);
    // The summary itself went through the scan too.
    if (!leak_.empty()) return fail("a key leaked: " + leak_);
    say("demo: OK");
    return 0;
  }

 private:
  // A line containing a key is not printed at all; it only records the first leak, which fails the
  // run.
  void say(const std::string& line) {
    std::string found = scanner_.Find(line);
    if (!found.empty() && leak_.empty()) leak_ = found + " in the demo's own output";
    if (found.empty()) corvane::tools::PrintLine(stdout, line);
  }
  void stepLine(const std::string& text) { say("demo: " + text); }

  bool setup(std::string* why) {
    char self[4096];
    // readlink does not end the text with a zero byte, so one byte is kept free and the terminator
    // is added by hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      *why = "cannot find where the demo program is";
      return false;
    }
    self[n] = '\0';
    // The servers and the host are looked for beside the demo program, with the host in a "host"
    // subfolder.
    const fs::path tools = fs::path(self).parent_path();
    voiceServerProgram_ = tools / "corvane_voice_server";
    updateServerProgram_ = tools / "corvane_update_server";
    hostProgram_ = tools / "host/corvane";
    resources_ = fs::path(foundation::kSourceTree) / "resources";
    conversation_ = fs::path(foundation::kSourceTree) / "tests/e2e/chat/fixtures";
    for (const fs::path& program : {voiceServerProgram_, updateServerProgram_, hostProgram_}) {
      if (access(program.c_str(), X_OK) != 0) {
        *why = "missing program " + program.string() + " (build it first)";
        return false;
      }
    }
    // mkdtemp fills in the X's and makes the folder readable only by the user; the keys and the
    // properties go there.
    char folder[] = "/tmp/corvane-demo-XXXXXX";
    if (!mkdtemp(folder)) {
      *why = std::string("cannot make a work folder: ") + std::strerror(errno);
      return false;
    }
    work_ = folder;
    std::error_code ec;
    fs::create_directories(options_.out, ec);
    if (ec) {
      *why = "cannot make " + options_.out.string() + ": " + ec.message();
      return false;
    }
    // Absolute, so the paths given to the host and printed in the summary do not depend on the
    // current folder.
    options_.out = fs::absolute(options_.out, ec);
    return true;
  }

  bool makeKeys(std::string* why) {
    // sodium_init returns a negative value only on failure; calling it again is harmless.
    if (sodium_init() < 0) {
      *why = "libsodium did not start";
      return false;
    }
    for (size_t i = 0; i < std::size(kSsrcs); ++i) {
      std::vector<uint8_t> key(32);
      randombytes_buf(key.data(), key.size());
      // Each key is registered with the scanner as soon as it exists, before it can reach any
      // output.
      scanner_.AddKey("the key of ssrc " + std::to_string(kSsrcs[i]), key);
      keys_.push_back(std::move(key));
    }
    stepLine("1/7 keys: two fresh random 32-byte keys for " + std::string(kMode) +
             " (never printed) in the work folder " + work_.string() + ", removed at exit");
    return true;
  }

  bool startVoiceServer(std::string* why) {
    // Port 0 goes through as given, letting the server pick one; the report path is read back in
    // stopServers.
    std::vector<std::string> args = {voiceServerProgram_.string(), "--relay", "--mode", kMode,
                                     "--port", std::to_string(options_.voicePort),
                                     "--duration-ms", std::to_string(kServerLifetimeMs),
                                     "--report", (work_ / "voice_report.json").string()};
    for (size_t i = 0; i < keys_.size(); ++i) {
      const fs::path file = work_ / ("key_" + std::to_string(kSsrcs[i]));
      // Key files are owner-only and are passed by path after --peer-key as "ssrc:path", so no key
      // is on a command line.
      if (!WriteFile(file, std::string(keys_[i].begin(), keys_[i].end()), 0600)) {
        *why = "cannot write " + file.string();
        return false;
      }
      args.push_back("--peer-key");
      args.push_back(std::to_string(kSsrcs[i]) + ":" + file.string());
    }
    voiceServer_ = std::make_unique<Child>("the voice server", scanner_, &leak_);
    if (!voiceServer_->start(args, work_ / "voice_server.err", why)) return false;
    // The server's first stdout line must be its bound port, from 1 to 65535.
    std::optional<std::string> line = voiceServer_->readLine(Clock::now() + kServerStartLimit, why);
    long long port = 0;
    if (!line || !corvane::tools::ParseNumberArgument(line->c_str(), 1, 65535, &port)) {
      // The reason keeps readLine's own text unless a line came but was no port, then gets the
      // stderr tail and, for a port given by the user, a hint.
      if (line) *why = "it printed " + *line + " for its port";
      *why += lastError(*voiceServer_) + portHint("--voice-port", options_.voicePort);
      return false;
    }
    voicePort_ = static_cast<int>(port);
    // It read its keys before it bound its port: they leave the disk now.
    std::error_code ec;
    for (uint32_t ssrc : kSsrcs) fs::remove(work_ / ("key_" + std::to_string(ssrc)), ec);
    stepLine("2/7 voice server: relay on udp 127.0.0.1:" + std::to_string(port) + " for ssrc " +
             std::to_string(kSsrcs[0]) + " and " + std::to_string(kSsrcs[1]) + ", stops by itself within " +
             std::to_string(kServerLifetimeMs / 1000) + " s");
    return true;
  }

  // The site: build 2 of the bundle (the built-in one with its origin
  // changed) under the application's version, and the chat's pictures.
  bool startUpdateServer(std::string* why) {
    std::string error;
    std::optional<std::string> builtIn = ReadFileText(resources_ / "main.jsbundle", &error);
    // Without the origin literal, build 2 would look exactly like the built-in bundle and the
    // second launch could not tell them apart.
    if (!builtIn || builtIn->find(kBuiltInOrigin) == std::string::npos) {
      *why = "the built-in bundle has no " + std::string(kBuiltInOrigin) + " origin to change";
      return false;
    }
    const std::string served = Replace(*builtIn, kBuiltInOrigin, kUpdateOrigin);
    // The site's layout: apps/ios/1.0/manifest.json names build 2 and the hash of 2/main.jsbundle;
    // the chat's pictures go under images.
    const fs::path version = work_ / "site/apps/ios/1.0";
    std::error_code ec;
    fs::create_directories(version / "2", ec);
    fs::create_directories(work_ / "site/images", ec);
    for (const auto& entry : fs::directory_iterator(conversation_ / "images", ec)) {
      fs::copy_file(entry.path(), work_ / "site/images" / entry.path().filename(), ec);
    }
    Json::Value manifest;
    manifest["metadata"]["build"] = "2";
    // Hash of exactly the bytes written below, as lowercase hex.
    manifest["hashes"]["main.jsbundle"] = Sha256(served);
    if (ec || !WriteFile(version / "2/main.jsbundle", served, 0644) ||
        !WriteFile(version / "manifest.json", manifest.toStyledString(), 0644)) {
      *why = "cannot write the site under " + work_.string();
      return false;
    }
    updateServer_ = std::make_unique<Child>("the update server", scanner_, &leak_);
    if (!updateServer_->start({updateServerProgram_.string(), "--root", (work_ / "site").string(), "--port",
                               std::to_string(options_.updatePort), "--duration-ms",
                               std::to_string(kServerLifetimeMs)},
                              work_ / "update_server.err", why)) {
      return false;
    }
    std::optional<std::string> line = updateServer_->readLine(Clock::now() + kServerStartLimit, why);
    const std::string prefix = "listening on ";
    // rfind with position 0 is a prefix test: the line must begin with "listening on ".
    if (!line || line->rfind(prefix, 0) != 0) {
      if (line) *why = "it printed " + *line;
      *why += lastError(*updateServer_) + portHint("--update-port", options_.updatePort);
      return false;
    }
    // The rest of the line, such as a http address with the chosen port, becomes the host's update
    // origin and the base of the image addresses.
    origin_ = line->substr(prefix.size());
    stepLine("3/7 update server: " + origin_ + " publishes build 2 of the bundle, stops by itself within " +
             std::to_string(kServerLifetimeMs / 1000) + " s");
    return true;
  }

  // The conversation comes the way the app gets it: the gateway's messages,
  // compressed, on a websocket.
  bool writeFeed(std::string* why) {
    std::string error;
    std::optional<std::string> text = ReadFileText(conversation_ / "first_load.json", &error);
    Json::Value rows;
    // The placeholder is filled with the update server's images address before parsing, so the
    // host loads the pictures from that server.
    if (!text || !Json::Reader().parse(Replace(*text, "{{images}}", origin_ + "/images"), rows) ||
        !rows.isArray()) {
      *why = "cannot read the conversation " + (conversation_ / "first_load.json").string();
      return false;
    }
    Json::Value users(Json::arrayValue);
    std::vector<std::string> seen;
    Json::Value withEmbed, reactions;
    for (const Json::Value& row : rows) {
      const Json::Value& message = row["message"];
      const std::string name = message["username"].asString();
      // Users in order of first appearance, without repeats: usernames a, b, a give user-1 for a
      // and user-2 for b.
      if (!name.empty() && std::find(seen.begin(), seen.end(), name) == seen.end()) {
        seen.push_back(name);
        Json::Value user;
        user["id"] = "user-" + std::to_string(seen.size());
        user["username"] = name;
        users.append(user);
      }
      // The first row with a non-empty embeds array, and separately the first non-empty reactions
      // list from any row.
      if (withEmbed.isNull() && message["embeds"].isArray() && message["embeds"].size() > 0) withEmbed = row;
      if (reactions.isNull() && message["reactions"].isArray() && message["reactions"].size() > 0) {
        reactions = message["reactions"];
      }
    }
    Json::Value first;
    first["t"] = "MESSAGES";
    first["d"] = rows;
    Json::Value people;
    people["t"] = "USERS";
    people["d"] = users;
    // Two messages always, a third when some row had an embed; feedMessages_ reports the count.
    std::vector<std::string> messages = {CompactJson(first), CompactJson(people)};
    if (!withEmbed.isNull()) {
      // A new message with an embed arrives last: the newest row.
      withEmbed["message"]["id"] = "m61";
      withEmbed["message"]["timestamp"] = "Today at 10:01";
      withEmbed["message"]["content"][0]["content"] = "Just in: the article we talked about.";
      if (!reactions.isNull()) withEmbed["message"]["reactions"] = reactions;
      // The created row goes in as a new row; rowsSent_ counts it beside the rows of the first
      // load.
      withEmbed["changeType"] = 1;
      withEmbed["index"] = 2;
      Json::Value create;
      create["t"] = "MESSAGE_CREATE";
      create["d"] = withEmbed;
      messages.push_back(CompactJson(create));
    }
    std::optional<std::string> feed = GatewayFeed(messages);
    if (!feed || !WriteFile(work_ / "gateway.feed", *feed, 0600)) {
      *why = "cannot write the gateway feed";
      return false;
    }
    feedMessages_ = messages.size();
    // Checked against the "chat rows" line of the first launch.
    rowsSent_ = rows.size() + (withEmbed.isNull() ? 0 : 1);
    return true;
  }

  // What the bundle needs to reach the relay, keys included: a file only
  // the user can read, never a command line.
  bool writeProps(std::string* why) {
    Json::Value voice;
    voice["host"] = "127.0.0.1";
    // The port the relay reported, so startVoiceServer must run first.
    voice["port"] = voicePort_;
    voice["mode"] = kMode;
    for (size_t i = 0; i < keys_.size(); ++i) {
      Json::Value user;
      user["id"] = "u" + std::to_string(i + 1);
      user["ssrc"] = kSsrcs[i];
      // Each key goes in as an array of byte values, user "u1" with the first ssrc and "u2" with
      // the second.
      for (uint8_t byte : keys_[i]) user["key"].append(byte);
      voice["users"].append(user);
    }
    Json::Value props;
    props["demo"]["voice"] = voice;
    props["demo"]["search"] = "a";
    std::string text = CompactJson(props);
    const bool ok = WriteFile(work_ / "props.json", text, 0600);
    // The serialized copy held the keys; it is wiped from memory once it is on disk.
    sodium_memzero(text.data(), text.size());
    if (!ok) *why = "cannot write the properties file";
    return ok;
  }

  // Both launches use the same data folder, so the second finds the bundle the first one's update
  // stored there.
  std::vector<std::string> hostArgs() const {
    return {hostProgram_.string(), "--resources", resources_.string(), "--data-dir", (work_ / "data").string(),
            "--update-origin", origin_};
  }

  bool firstLaunch(std::string* why) {
    // The feed first: it reads origin_, which startUpdateServer set.
    if (!writeFeed(why) || !writeProps(why)) return false;
    png_ = options_.out / "chat.png";
    dump_ = options_.out / "chat.json";
    // The host draws the screen on any exit, half-drawn when stopped early:
    // it goes under new names, which replace the last good ones on OK.
    pngNew_ = options_.out / "chat.new.png";
    dumpNew_ = options_.out / "chat.new.json";
    std::vector<std::string> args = hostArgs();
    const std::vector<std::string> more = {
        "--props", (work_ / "props.json").string(), "--websocket-feed", (work_ / "gateway.feed").string(),
        "--render", pngNew_.string(), "--dump", dumpNew_.string(), "--run-for",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFirstLaunchLimit).count())};
    args.insert(args.end(), more.begin(), more.end());
    host_ = std::make_unique<Child>("the first launch of corvane", scanner_, &leak_);
    if (!host_->start(args, work_ / "host1.err", why)) return false;
    stepLine("4/7 first launch: corvane on a fresh data folder with the built-in bundle");

    const auto deadline = Clock::now() + kFirstLaunchLimit;
    bool summary = false, update = false, quitSent = false, rendered = false;
    for (;;) {
      // The call runs through the relay, so its end mid-run fails the launch at once.
      if (!voiceServer_->running()) {
        *why = "the voice server ended mid-run" + lastError(*voiceServer_);
        return false;
      }
      std::optional<std::string> line = host_->readLine(deadline, why);
      if (!line) {
        // The normal end: the host closed its stdout after it was told to quit and reported a
        // render; any other end of lines is a failure.
        if (quitSent && rendered) break;
        *why += lastError(*host_);
        return false;
      }
      if (!hostLine(*line, why, &summary, &update, &rendered)) return false;
      if (line->rfind("corvane: bundle ", 0) == 0) {
        if (line->rfind("corvane: bundle built-in", 0) != 0) {
          *why = "it did not start the built-in bundle: " + *line;
          return false;
        }
        // The host read its properties before it started the bundle.
        std::error_code ec;
        fs::remove(work_ / "props.json", ec);
      }
      // Quit only after both the bundle's summary and the applied update, and only once.
      if (summary && update && !quitSent) {
        host_->write("quit\n");
        quitSent = true;
      }
    }
    // The host must exit with 0 even though its lines ended.
    const int exit = host_->waitExit(Clock::now() + kExitLimit);
    if (exit != 0) {
      *why = "corvane exited with " + std::to_string(exit) + lastError(*host_);
      return false;
    }
    // Every row the gateway sent must be on the screen, the created row included.
    if (chatRows_ != rowsSent_) {
      *why = "the chat shows " + std::to_string(chatRows_) + " rows, the gateway sent " + std::to_string(rowsSent_);
      return false;
    }
    host_.reset();
    return true;
  }

  // One line of the first launch: the bundle's progress is forwarded.
  bool hostLine(const std::string& line, std::string* why, bool* summary, bool* update, bool* rendered) {
    // Lines beginning with "js: " come from the bundle's scripts; the others beginning with
    // "corvane: " come from the host.
    const std::string progress = "js: demo: ";
    const std::string failed = "js: demo failed: ";
    const std::string summaryPrefix = "js: demo summary ";
    if (line.rfind(progress, 0) == 0) {
      stepLine("    " + line.substr(progress.size()));
    } else if (line.rfind(failed, 0) == 0) {
      *why = "the bundle: " + line.substr(failed.size());
      return false;
    } else if (line.rfind(summaryPrefix, 0) == 0) {
      // The summary is kept for printSummary; a second summary line replaces the first.
      if (!Json::Reader().parse(line.substr(summaryPrefix.size()), bundleSummary_) ||
          !bundleSummary_.isObject()) {
        *why = "the bundle's summary is no JSON object";
        return false;
      }
      *summary = true;
    } else if (line.rfind("corvane: script exception", 0) == 0) {
      // The bundle's steps may never end after one: no waiting for them.
      ++exceptions_;
      *why = line.substr(std::strlen("corvane: "));
      return false;
    } else if (line.rfind("corvane: update ", 0) == 0) {
      updateLine_ = line.substr(std::strlen("corvane: update "));
      // Any update result other than one beginning with "applied" fails the first launch.
      if (updateLine_.rfind("applied", 0) != 0) {
        *why = "the update was not applied: " + updateLine_;
        return false;
      }
      stepLine("    update: " + updateLine_);
      *update = true;
    } else if (line.rfind("corvane: rendered ", 0) == 0) {
      *rendered = true;
    } else if (line.rfind("corvane: render failed", 0) == 0 || line.rfind("corvane: dump failed", 0) == 0) {
      *why = line;
      return false;
    } else if (line.rfind("corvane: chat rows ", 0) == 0) {
      // strtoull gives 0 for text that is no number, which then fails the row count check.
      chatRows_ = std::strtoull(line.c_str() + std::strlen("corvane: chat rows "), nullptr, 10);
      stepLine("5/7 chat drawn: " + pngNew_.string() + " and its view tree " + dumpNew_.string() + " (" +
               std::to_string(chatRows_) + " rows), in place of " + png_.filename().string() + " and " +
               dump_.filename().string() + " once the demo is OK");
    } else if (line.rfind("corvane: websocket feed: ", 0) == 0) {
      stepLine("    gateway: " + std::to_string(feedMessages_) + " compressed messages on the websocket");
    }
    return true;
  }

  bool secondLaunch(std::string* why) {
    std::vector<std::string> args = hostArgs();
    // With --exit-after-update the host ends by itself after its update check; nothing is written
    // to its stdin.
    args.push_back("--exit-after-update");
    args.push_back("--run-for");
    args.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSecondLaunchLimit).count()));
    host_ = std::make_unique<Child>("the second launch of corvane", scanner_, &leak_);
    if (!host_->start(args, work_ / "host2.err", why)) return false;
    const auto deadline = Clock::now() + kSecondLaunchLimit;
    bool cached = false, started = false;
    std::string checked;
    // "js: Corvane started (update 2)" from kUpdateOrigin without quotes: the bundle reports the
    // origin it was served with.
    const std::string startedLine = "js: Corvane started (" + Replace(kUpdateOrigin, "'", "") + ")";
    // Waits until the cached bundle line, the started line and an update result have all come, in
    // any order.
    while (!(cached && started && !checked.empty())) {
      std::optional<std::string> line = host_->readLine(deadline, why);
      if (!line) {
        *why += lastError(*host_);
        return false;
      }
      if (line->rfind("corvane: bundle ", 0) == 0) {
        // The first bundle line must say cached; the built-in bundle here means the update was not
        // kept.
        cached = line->rfind("corvane: bundle cached ", 0) == 0;
        if (!cached) {
          *why = "it did not start the cached bundle: " + *line;
          return false;
        }
        cachedBundle_ = line->substr(std::strlen("corvane: bundle cached "));
      } else if (*line == startedLine) {
        started = true;
      } else if (line->rfind("corvane: update ", 0) == 0) {
        checked = line->substr(std::strlen("corvane: update "));
      } else if (line->rfind("corvane: script exception", 0) == 0) {
        *why = *line;
        return false;
      }
    }
    const int exit = host_->waitExit(Clock::now() + kExitLimit);
    if (exit != 0) {
      *why = "corvane exited with " + std::to_string(exit) + lastError(*host_);
      return false;
    }
    host_.reset();
    // substr(4) drops the "js: " of the started line.
    stepLine("6/7 second launch: the cached bundle started (" + startedLine.substr(4) + "), update check: " +
             checked + "; it was " + inWorkFolder(cachedBundle_));
    return true;
  }

  // The files the run produced: the relay's report, the data folder, the
  // window dump. Only the inputs that carry the keys on purpose are skipped.
  void scanFiles() {
    // The new dump is outside the work folder, so it is added by hand.
    std::vector<fs::path> files = {dumpNew_};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // props.json and the key files hold keys on purpose; every other regular file in the work
      // folder is read.
      if (it->is_regular_file(ec) && name != "props.json" && name.rfind("key_", 0) != 0) {
        files.push_back(it->path());
      }
    }
    for (const fs::path& file : files) {
      // Stops at the first leak, since only one is reported.
      if (!leak_.empty()) return;
      std::string text = ReadText(file);
      std::string found = scanner_.Find(text);
      // The file's text may hold a key; it is wiped from memory after the scan.
      sodium_memzero(text.data(), text.size());
      if (!found.empty()) leak_ = found + " in " + file.string();
    }
  }

  // The new picture and tree take the place of the last good ones.
  bool publishPicture(std::string* why) {
    std::error_code ec;
    // The dump moves first; if that fails the picture stays under its new name and the destructor
    // removes it.
    fs::rename(dumpNew_, dump_, ec);
    if (!ec) fs::rename(pngNew_, png_, ec);
    if (ec) *why = "cannot move the picture into " + options_.out.string() + ": " + ec.message();
    return !ec;
  }

  bool stopServers(std::string* why) {
    // The update server is ended by dropping it; the voice server is stopped first so its report
    // is read after it ended.
    updateServer_.reset();
    voiceServer_->stop();
    voiceServer_.reset();
    Json::Value report;
    if (!Json::Reader().parse(ReadText(work_ / "voice_report.json"), report) || !report.isObject()) {
      *why = "the voice server wrote no report";
      return false;
    }
    // A missing field reads as 0 in jsoncpp, so a report without decryption failures counts as
    // none.
    const uint64_t failures = report["decryptionFailures"].asUInt64();
    uint64_t forwarded = 0;
    // Packets forwarded are summed over every direction the relay reports; none at all means the
    // call carried no media.
    for (const std::string& direction : report["relay"]["directions"].getMemberNames()) {
      forwarded += report["relay"]["directions"][direction]["rtpForwarded"].asUInt64();
    }
    if (failures != 0) {
      *why = "the relay counted " + std::to_string(failures) + " decryption failures";
      return false;
    }
    if (forwarded == 0) {
      *why = "the relay forwarded no media";
      return false;
    }
    stepLine("7/7 servers stopped: the relay forwarded " + std::to_string(forwarded) +
             " RTP packets, 0 decryption failures");
    return true;
  }

  void printSummary(double seconds) {
    const Json::Value& call = bundleSummary_["call"];
    const Json::Value& chat = bundleSummary_["chat"];
    const Json::Value& modules = bundleSummary_["modules"];
    std::string names;
    // Module names joined with ", " in the summary's order.
    for (const Json::Value& name : modules) names += (names.empty() ? "" : ", ") + name.asString();
    // Loopback answers within the millisecond the ping counts in.
    const int roundTripMs = call["roundTripMs"].asInt();
    // 0 ms shows as "<1 ms".
    const std::string roundTrip = (roundTripMs < 1 ? "<1" : std::to_string(roundTripMs)) + " ms";
    // Whole seconds, rounded to the nearest: 12.5 s shows as 13 s.
    say("summary (" + std::to_string(static_cast<int>(seconds + 0.5)) + " s):");
    // Every line goes through say, so a key in the bundle's summary is caught instead of printed.
    say("  call: connected in " + std::to_string(call["connectedMs"].asInt()) + " ms, " +
        call["mode"].asString() + ", " + std::to_string(call["packetsSent"].asUInt64()) + " packets sent, " +
        std::to_string(call["packetsReceived"].asUInt64()) + " received, " +
        std::to_string(call["decryptionFailures"].asUInt64()) + " decryption failures, " +
        std::to_string(call["speakingEvents"].asUInt64()) + " speaking events, round trip " + roundTrip +
        ", video " + call["video"].asString());
    say("  update: " + updateLine_ + ", then the cached bundle started (" + inWorkFolder(cachedBundle_) + ")");
    say("  chat: " + std::to_string(chatRows_) + " rows shown, " + png_.string() + " (view tree " + dump_.string() +
        "); user search: " + chat["searchResults"].asString() + "; gateway: " +
        std::to_string(chat["inflatedMessages"].asUInt64()) + " messages inflated");
    say("  modules called: " + std::to_string(modules.size()) +
        " in all, the chat's, the call's and the update's besides the service modules (" + names + ")");
    say("  script exceptions: " + std::to_string(exceptions_));
  }

  // A path in the work folder, which goes at exit, named as such.
  std::string inWorkFolder(const std::string& path) const {
    // Example: with work folder /tmp/corvane-demo-abc, "/tmp/corvane-demo-abc/data/b.js" becomes
    // "data/b.js in the work folder, removed at exit"; other paths stay as they are.
    const std::string folder = work_.string() + "/";
    if (work_.empty() || path.rfind(folder, 0) != 0) return path;
    return path.substr(folder.size()) + " in the work folder, removed at exit";
  }

  static std::string Sha256(const std::string& bytes) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // High nibble first: the byte 0xa7 gives "a7", 64 characters for the whole hash.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : hash) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text;
  }

  // Only a regular file counts; a folder or a missing path gives nullopt and a message in *error.
  static std::optional<std::string> ReadFileText(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      *error = "no file " + path.string();
      return std::nullopt;
    }
    return ReadText(path);
  }

  // The child's last stderr lines, for a failure's reason.
  // A port given on the command line may be taken: say how to get past it.
  static std::string portHint(const char* flag, long long port) {
    // Only when the user chose the port: with 0 the server picked it, and another choice would not
    // help.
    return port == 0 ? "" : "; choose another " + std::string(flag) + " (0: a free one)";
  }

  // Up to the last 3 stderr lines, trailing newlines dropped and joined with " | ": "x\ny\n" gives
  // " (the voice server said: x | y)"; empty stderr adds nothing.
  static std::string lastError(Child& child) {
    std::string tail = Tail(child.errors(), 3);
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail.empty() ? "" : " (" + child.name() + " said: " + Replace(tail, "\n", " | ") + ")";
  }

  Options options_;
  corvane::tools::KeyLeakScanner scanner_;
  // The first leak found, with where it was; empty while none was found.
  std::string leak_;
  // Parallel to kSsrcs by index.
  std::vector<std::vector<uint8_t>> keys_;
  fs::path work_, voiceServerProgram_, updateServerProgram_, hostProgram_, resources_, conversation_;
  // The final picture and dump, and the names the host writes them under until the run is OK.
  fs::path png_, dump_, pngNew_, dumpNew_;
  // Dropped in the order of the destructor, the host first.
  std::unique_ptr<Child> voiceServer_, updateServer_, host_;
  int voicePort_ = 0;
  std::string origin_;
  size_t feedMessages_ = 0;
  // Rows the gateway sent, and rows the host says the chat shows; they must match.
  uint64_t rowsSent_ = 0;
  uint64_t chatRows_ = 0;
  int exceptions_ = 0;
  Json::Value bundleSummary_;
  std::string updateLine_, cachedBundle_;
};

// Only sets the flag, the one thing safe to do in a signal handler; the loops that poll it do the
// rest.
void OnStopSignal(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag's value is the next argument; a flag at the end with nothing after it falls to "bad
    // argument".
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--out" && value) {
      options.out = value;
    } else if ((arg == "--voice-port" || arg == "--update-port") && value) {
      long long* port = arg == "--voice-port" ? &options.voicePort : &options.updatePort;
      // The port may be 0, meaning a free one, up to 65535.
      if (!corvane::tools::ParseNumberArgument(value, 0, 65535, port)) {
        std::fprintf(stderr, "corvane_demo: %s\n%s",
                     corvane::tools::NumberRangeError(arg, 0, 65535, value).c_str(), kUsage);
        return 2;
      }
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "corvane_demo: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // Skips the value just used; every option but --help takes one.
    ++i;
  }
  // Line buffering makes each step line appear as soon as it is printed, even when stdout is a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // No SA_RESTART in the flags, so a signal interrupts waits such as usleep instead of resuming
  // them.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a child that closed its stdin then returns an error instead of killing the demo.
  signal(SIGPIPE, SIG_IGN);
  return Demo(std::move(options)).run();
}
