#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

// Starts `args` (the program first) with stdout and stderr written to the
// files `out` and `err` (mode 0600) and stdin read from `in`, or inherited
// when `in` is empty. Returns the pid, -1 (and a failure) when it cannot.
inline pid_t SpawnChild(std::vector<std::string> args, const std::filesystem::path& out,
                        const std::filesystem::path& err, const std::filesystem::path& in = {}) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

// The child's exit status; -1 when it died of a signal or ran past `limit`,
// in which case it is killed by its pid and the test fails naming `what`.
inline int WaitForChild(pid_t pid, std::chrono::seconds limit, const std::string& what) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << what << " did not finish within " << limit.count() << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in one forked child per name, all at once, and waits for
// them: true when each child's `body` returned true.
inline bool EachInAChild(const std::vector<std::string>& names,
                         const std::function<bool(const std::string&)>& body) {
  std::vector<pid_t> children;
  for (const std::string& name : names) {
    const pid_t child = fork();
    if (child == 0) _exit(body(name) ? 0 : 1);
    EXPECT_GT(child, 0) << "cannot fork";
    if (child > 0) children.push_back(child);
  }
  bool ok = children.size() == names.size();
  for (pid_t child : children) {
    ok = WaitForChild(child, std::chrono::seconds(60), "child " + std::to_string(child)) == 0 && ok;
  }
  return ok;
}

}  // namespace corvane::testing
