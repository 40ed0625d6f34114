// "ShareManager" and the app-group store: plain values in the group's
// defaults, the token in the secret store.
#include "app/modules/share_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/app_delegate.h"
#include "app/modules/user_defaults.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/file_manager.h"
#include "platform/services/secret_store.h"
#include "tests/app/updater/bundle_update_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_mount.h"

namespace cvn {
namespace {

using foundation::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kChildEnv[] = "CORVANE_SHARE_READ_BACK";

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Writes `file` until its disk is full.
void FillUp(const fs::path& file) {
  int fill = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fill, 0);
  const std::string block(4096, 'x');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  close(fill);
}

class ShareManagerTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    BundleUpdateFixture::SetUp();
    services::SecretStore::Default().setStorageFolder(data_ / "secrets");
    bridge_ = bridge::Bridge::Create({"", Value(), {"ShareManager"}});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(testing::kWait));
    services::SecretStore::Default().setStorageFolder({});
    BundleUpdateFixture::TearDown();
  }
  // Runs the method on the main queue, then waits for the store's writes.
  void Call(const char* method, const std::string& argsJson) {
    ASSERT_TRUE(driver_->callJson("ShareManager", method, argsJson));
    foundation::RunLoop::Main()->runPending();
    AppGroupStoreQueue()->sync([] {});
  }
  fs::path GroupDefaultsFile() const {
    return data_ / "defaults" / ("suite." + std::string(kAppGroupIdentifier) + ".json");
  }

  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

TEST_F(ShareManagerTest, ValuesAreStoredRemovedAndReadBack) {
  // Bytes as the script gave them, invalid JSON included.
  const std::string channel = "{\"id\": \"1\", \"name\": \"caf\xc3\xa9 \\u00e9\"";
  Call("setSelectedChannel", Value(foundation::MakeArray({channel, "{\"id\":\"9\"}"})).toJsonText());
  EXPECT_EQ(getSelectedChannel(), channel);
  EXPECT_EQ(getSelectedGuild(), "{\"id\":\"9\"}");
  // The server key keeps its spelling; no other key holds it.
  EXPECT_EQ(corvane()->string("_selectedGuikdKey"), "{\"id\":\"9\"}");
  EXPECT_FALSE(corvane()->object("_selectedGuildKey"));

  Call("setAuthenticationToken", R"([null, "props"])");
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
  EXPECT_EQ(getSuperProperties(), "props");

  Call("setSelectedChannel", "[null, null]");
  EXPECT_EQ(getSelectedChannel(), std::nullopt);
  EXPECT_EQ(getSelectedGuild(), std::nullopt);

  // Wrong kinds read as null: the keys go, nothing crashes.
  Call("setAuthenticationToken", "[5, {\"a\": 1}]");
  EXPECT_EQ(getSuperProperties(), std::nullopt);
}

TEST_F(ShareManagerTest, TokenLivesInTheSecretStoreOnly) {
  corvane::testing::PlatformLogCapture log;
  // A token an earlier version left in the plain defaults.
  corvane()->set(kAuthenticationTokenKey, "old-token-in-defaults");
  // Its arguments are kept out of traces and exception texts.
  EXPECT_TRUE(bridge_->methodCarriesSecrets("ShareManager", "setAuthenticationToken"));
  Call("setAuthenticationToken", R"(["s3cret-token", "props"])");
  EXPECT_EQ(getAuthenticationToken(), "s3cret-token");
  EXPECT_FALSE(corvane()->object(kAuthenticationTokenKey));

  std::string defaultsText = Read(GroupDefaultsFile()).value_or("");
  EXPECT_EQ(defaultsText.find("token"), std::string::npos);
  std::optional<fs::path> secrets = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(ModeOf(*secrets), 0600u);
  EXPECT_EQ(ModeOf(secrets->parent_path()), 0700u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.second.find("s3cret"), std::string::npos);

  // Another process reads the group as the share extension would.
  std::string command = std::string(kChildEnv) + "=" + data_.string() + " " +
                        "/proc/" + std::to_string(getpid()) + "/exe" +
                        " --gtest_filter=ShareManagerReadBackChild.* > " +
                        (root_ / "child.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << Read(root_ / "child.txt").value_or("");
  EXPECT_NE(Read(root_ / "child.txt").value_or("").find("token=s3cret-token props=props"),
            std::string::npos);
}

// Another writer holding the secrets' lock (a stopped share extension)
// never stops the main thread: the logout returns at once, is kept so that
// no reader sees the token meanwhile, and lands once the holder lets go;
// the script hears it landed.
TEST_F(ShareManagerTest, ALogoutNeverWaitsOnTheMainThread) {
  Call("setAuthenticationToken", R"(["s3cret-token", "props"])");
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  int holder = open((file->parent_path() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // The holder lets go once the main queue is free again, or after 20 s:
  // a logout that waited there would return only then.
  std::mutex mutex;
  std::condition_variable free;
  bool returned = false, gaveUp = false;
  std::thread letGo([&] {
    std::unique_lock<std::mutex> lock(mutex);
    gaveUp = !free.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
    if (gaveUp) close(holder);
  });
  const int64_t id = driver_->callWithCallback(
      "ShareManager", "setAuthenticationToken", foundation::MakeArray({Value(), "props"}));
  foundation::RunLoop::Main()->runPending();
  bool ranAfter = false;
  foundation::Queue::Main()->async([&] { ranAfter = true; });
  foundation::RunLoop::Main()->runPending();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(gaveUp) << "the main thread waited for the lock";
    returned = true;
  }
  free.notify_all();
  letGo.join();
  EXPECT_TRUE(ranAfter);
  // Nothing serves the token while the holder keeps the lock, here or in
  // another process (the kept removal beside the file).
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
  auto kept = [&] {
    for (const auto& entry : fs::directory_iterator(file->parent_path())) {
      if (entry.path().filename().string().find(".removal.") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(kept, testing::kWait));
  if (!gaveUp) close(holder);
  AppGroupStoreQueue()->sync([] {});
  EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
  EXPECT_FALSE(kept());
  ASSERT_TRUE(driver_->waitForRecords(1, testing::kWait));
  EXPECT_EQ(driver_->records()[0].id, id);
  EXPECT_EQ(driver_->records()[0].payload, foundation::MakeArray({true}));
}

// A logout whose write fails (a full disk, a folder that takes no new
// entry, one I/O error at the flush) still leaves no token to read: kept
// beside the file where it can be, else the token's bytes are overwritten
// in place; the script hears that it did not complete, and the next start
// completes it.
TEST_F(ShareManagerTest, ALogoutThatCannotBeWrittenLeavesNoTokenAndSaysSo) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> fault;  // per stage; false fails it
    bool tokenBytesLeft;                           // until the next start
  };
  auto always = [](std::string_view failing) {
    return [failing](std::string_view stage) { return stage != failing; };
  };
  auto once = [](std::string_view failing) {
    auto failed = std::make_shared<bool>(false);
    return [failing, failed](std::string_view stage) {
      if (stage != failing || *failed) return true;
      return !(*failed = true);
    };
  };
  const std::vector<Case> cases = {
      {"writes as usual", nullptr, false},
      {"full disk", always("write"), false},
      {"a folder that takes no new entry", always("open"), false},
      {"one I/O error at the flush", once("fsync"), true},
  };
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  int64_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call("setAuthenticationToken", R"(["s3cret-token", "props"])");
    ASSERT_NE(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
    foundation::SetAtomicWriteFaultForTesting(c.fault);
    driver_->callWithCallback("ShareManager", "setAuthenticationToken",
                              foundation::MakeArray({Value(), "props"}));
    foundation::RunLoop::Main()->runPending();
    AppGroupStoreQueue()->sync([] {});
    foundation::SetAtomicWriteFaultForTesting(nullptr);
    ASSERT_TRUE(driver_->waitForRecords(++records, testing::kWait));
    EXPECT_EQ(driver_->records().back().payload, foundation::MakeArray({!c.fault}));
    EXPECT_EQ(getAuthenticationToken(), std::nullopt);
    EXPECT_EQ(Read(*file).value_or("").find("s3cret-token") != std::string::npos,
              c.tokenBytesLeft);
    // The next start.
    EXPECT_TRUE(services::SecretStore::Default().completePendingRemovals());
    EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
    EXPECT_EQ(getAuthenticationToken(), std::nullopt);
    for (const auto& entry : fs::directory_iterator(file->parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".removal."), std::string::npos);
    }
  }
  // A login after them is served and stored.
  Call("setAuthenticationToken", R"(["new-token", "props"])");
  EXPECT_EQ(getAuthenticationToken(), "new-token");
  EXPECT_NE(Read(*file).value_or("").find("new-token"), std::string::npos);
}

// The same on a real full disk (root only, else skipped): a small tmpfs
// holding the secrets, filled up.
TEST_F(ShareManagerTest, ALogoutOnARealFullDiskLeavesNoTokenAndSaysSo) {
  const fs::path secrets = data_ / "secrets";
  corvane::testing::ScopedMount disk("tmpfs", secrets, "tmpfs", 0, "size=64k,mode=0700");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount here";
  Call("setAuthenticationToken", R"(["s3cret-token", "props"])");
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  ASSERT_NE(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
  FillUp(secrets / ".fill");
  driver_->callWithCallback("ShareManager", "setAuthenticationToken",
                            foundation::MakeArray({Value(), "props"}));
  foundation::RunLoop::Main()->runPending();
  AppGroupStoreQueue()->sync([] {});
  ASSERT_TRUE(driver_->waitForRecords(1, testing::kWait));
  EXPECT_EQ(driver_->records()[0].payload, foundation::MakeArray({false}));
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
  EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
  // Room again: the next start completes it.
  fs::remove(secrets / ".fill");
  EXPECT_TRUE(services::SecretStore::Default().completePendingRemovals());
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
}

// A logout and a login asked in one batch on a full disk: the login (the
// batch's newest) cannot be written, and the logout asked with it is
// carried out all the same, in every order. Root only, else skipped.
TEST_F(ShareManagerTest, ALogoutAskedWithALoginOnAFullDiskLeavesNoOldToken) {
  const fs::path secrets = data_ / "secrets";
  corvane::testing::ScopedMount disk("tmpfs", secrets, "tmpfs", 0, "size=64k,mode=0700");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount here";
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  using Batch = std::vector<std::optional<std::string>>;
  const std::vector<Batch> batches = {
      {std::nullopt, "session-A"},
      {std::nullopt, "session-A", "session-B"},
      {"session-A", std::nullopt, "session-B"},
      {"session-B", std::nullopt, "session-A"},
  };
  for (const Batch& batch : batches) {
    SCOPED_TRACE(::testing::PrintToString(batch));
    fs::remove(secrets / ".fill");
    Call("setAuthenticationToken", R"(["session-OLD", "props"])");
    ASSERT_NE(Read(*file).value_or("").find("session-OLD"), std::string::npos);
    FillUp(secrets / ".fill");
    // The store's queue is held until the whole batch is asked.
    std::promise<void> asked;
    std::shared_ptr<foundation::Queue> queue = AppGroupStoreQueue();
    queue->async([held = asked.get_future().share()] { held.wait(); });
    int answers = 0;
    for (const auto& token : batch) {
      requestAuthenticationToken(token, "props", [&answers](bool) { ++answers; });
    }
    asked.set_value();
    queue->sync([] {});
    EXPECT_EQ(answers, static_cast<int>(batch.size()));
    // What the share extension reads: the group's file.
    EXPECT_EQ(Read(*file).value_or("").find("session-OLD"), std::string::npos);
    EXPECT_NE(getAuthenticationToken(), "session-OLD");
  }
  fs::remove(secrets / ".fill");
}

// Requests asked while a write runs cost one write, of the newest: none
// older is written after a later one.
TEST_F(ShareManagerTest, RequestsAskedAtOnceCostOneWriteOfTheNewest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  int renames = 0;
  foundation::SetAtomicWriteFaultForTesting([&](std::string_view stage) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stage == "write" && !held) {
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    if (stage == "rename") ++renames;
    return true;
  });
  requestAuthenticationToken("session-many-0", "p");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::kWait, [&] { return held; }));
  }
  for (int i = 1; i < 30; ++i) requestAuthenticationToken("session-many-" + std::to_string(i), "p");
  int answers = 0;
  requestAuthenticationToken(std::nullopt, "props", [&](bool stored) {
    EXPECT_TRUE(stored);
    ++answers;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  AppGroupStoreQueue()->sync([] {});
  foundation::SetAtomicWriteFaultForTesting(nullptr);
  // The first request's token and super properties, then the logout's.
  EXPECT_EQ(renames, 4);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
  EXPECT_EQ(getSuperProperties(), "props");
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  EXPECT_EQ(Read(*file).value_or("").find("session-many"), std::string::npos);
}

constexpr char kExitChildEnv[] = "CORVANE_SHARE_EXIT";

// What the script asked just before the process ends lands first: a
// logout, on an ordinary disk and on one whose flush takes 4 s (kept for
// the next start then), the same ended as the host ends (its delegate
// told the application terminates), a logout then a login that cannot
// land in time, thirty logins then a logout, and a login.
TEST_F(ShareManagerTest, WhatWasAskedLandsBeforeTheProcessEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> token;  // what the next start reads
    bool mayKeep;  // a removal may be kept for the next start (the write
                   // may also land while the process ends)
  };
  const std::vector<Case> cases = {
      {"logout", std::nullopt, false},
      {"slow-logout", std::nullopt, true},
      {"slow-logout-terminate", std::nullopt, true},
      {"slow-logout-login", std::nullopt, true},
      {"many", std::nullopt, false},
      {"login", "new-token", false},
  };
  std::optional<fs::path> file = services::SecretStore::Default().fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call("setAuthenticationToken", R"(["s3cret-token", "props"])");
    std::string command = std::string(kExitChildEnv) + "=" + c.name + ":" + data_.string() +
                          " /proc/" + std::to_string(getpid()) + "/exe" +
                          " --gtest_filter=ShareManagerExitChild.* > " +
                          (root_ / "child.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << Read(root_ / "child.txt").value_or("");
    // Another process (the share extension) reads the group now.
    EXPECT_EQ(getAuthenticationToken(), c.token);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(file->parent_path())) {
      kept = kept || entry.path().filename().string().find(".removal.") != std::string::npos;
    }
    if (!c.mayKeep) {
      EXPECT_FALSE(kept);
    }
    // The next start.
    EXPECT_TRUE(services::SecretStore::Default().completePendingRemovals());
    const std::string text = Read(*file).value_or("");
    EXPECT_EQ(text.find("s3cret-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("session-many"), std::string::npos) << text;
    EXPECT_EQ(getAuthenticationToken(), c.token);
  }
}

// Runs only as the child of the test above: asks, then ends as the
// application does.
TEST(ShareManagerExitChild, AsksThenEnds) {
  const char* env = std::getenv(kExitChildEnv);
  if (!env) GTEST_SKIP() << "run by ShareManagerTest";
  const std::string what(env, std::strchr(env, ':'));
  const fs::path data = std::strchr(env, ':') + 1;
  foundation::UserDefaults::SetStorageFolder(data / "defaults");
  services::SecretStore::Default().setStorageFolder(data / "secrets");
  if (what.rfind("slow-logout", 0) == 0) {
    // A slow disk: the group's new file takes 4 s to flush (the store's
    // queue writes it; the end of the process keeps the removal).
    // With a login after the logout, far past the bound: neither lands.
    const auto flush = what == "slow-logout-login" ? 20s : 4s;
    auto slowed = std::make_shared<std::atomic<bool>>(false);
    const std::thread::id main = std::this_thread::get_id();
    foundation::SetAtomicWriteFaultForTesting([slowed, main, flush](std::string_view stage) {
      if (stage == "fsync" && std::this_thread::get_id() != main && !slowed->exchange(true)) {
        std::this_thread::sleep_for(flush);
      }
      return true;
    });
  }
  if (what == "many") {
    for (int i = 0; i < 30; ++i) requestAuthenticationToken("session-many-" + std::to_string(i), "p");
  }
  requestAuthenticationToken(what == "login" ? std::optional<std::string>("new-token")
                                             : std::nullopt,
                             "props");
  if (what == "slow-logout-login") requestAuthenticationToken("new-token", "props");
  if (what == "slow-logout-terminate") {
    AppDelegate delegate;
    delegate.applicationWillTerminate(ui::Application::Shared());
  } else {
    FinishAppGroupStoreWrites(std::chrono::seconds(3));
  }
  std::fflush(nullptr);
  std::exit(0);
}

// Runs only as the child of the test above (ctest does not list suites
// named "...Child").
TEST(ShareManagerReadBackChild, PrintsTheGroup) {
  const char* data = std::getenv(kChildEnv);
  if (!data) GTEST_SKIP() << "run by ShareManagerTest";
  foundation::UserDefaults::SetStorageFolder(fs::path(data) / "defaults");
  services::SecretStore::Default().setStorageFolder(fs::path(data) / "secrets");
  std::printf("token=%s props=%s\n", getAuthenticationToken().value_or("-").c_str(),
              getSuperProperties().value_or("-").c_str());
}

class SecretStoreTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    BundleUpdateFixture::SetUp();
    store_.setStorageFolder(data_ / "secrets");
  }
  void TearDown() override {
    foundation::SetWritersLockWaitForTesting(std::chrono::seconds(60));
    store_.setStorageFolder({});
    BundleUpdateFixture::TearDown();
  }
  services::SecretStore& store_ = services::SecretStore::Default();
};

// A logout on a full disk overwrites the token in place. A power cut may
// leave any mix of the old and new 512-byte sectors of each overwrite: in
// none may another key change (nor the group become unreadable, which the
// next write would empty), none serves a piece of the token, and the next
// write keeps the token under no other name (a torn name is dropped).
TEST_F(SecretStoreTest, AScrubInPlaceTornAnywhereKeepsEveryOtherValue) {
  struct Case {
    const char* name;
    std::string token;
    std::string extB;
    bool nameAcrossASector;  // ext_a padded so the key's name spans bytes 500-522
  };
  const std::vector<Case> cases = {
      {"plain", "s3cret-token-0123456789", std::string(1600, 'b'), false},
      {"base64", "czNjcmV0LXRva2Vu.eyJ1IjoxfQ==", std::string(1596, 'Q') + "QQ==", false},
      {"JSON and escapes", "tok\"en\\with\u00e9\x01 escapes",
       "{\"list\": [1, 2, \"x\"], \"text\": \"" + std::string(1560, 'j') + "\"}", false},
      {"name across a sector", "s3cret-token-0123456789", std::string(1600, 'b'), true},
  };
  const std::string key(kAuthenticationTokenKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = std::string("scrub-") + std::to_string(&c - cases.data());
    std::optional<fs::path> file = store_.fileOf(group);
    ASSERT_TRUE(file);
    std::string aValue = "a-value";
    if (c.nameAcrossASector) {
      ASSERT_TRUE(store_.set(group, "ext_a", aValue));
      ASSERT_TRUE(store_.set(group, key, c.token));
      const size_t at = Read(*file).value_or("").find(key);
      ASSERT_LT(at, 500u);
      aValue += std::string(500 - at, 'a');
      ASSERT_TRUE(store_.set(group, "ext_a", aValue));
      ASSERT_EQ(Read(*file).value_or("").find(key), 500u);
    }
    ASSERT_TRUE(store_.set(group, "ext_a", aValue));
    ASSERT_TRUE(store_.set(group, key, c.token));
    ASSERT_TRUE(store_.set(group, "ext_b", c.extB));
    // No new block: every atomic write fails; each overwrite in place is
    // seen before it runs.
    std::vector<std::string> states;
    foundation::SetAtomicWriteFaultForTesting([&](std::string_view stage) {
      if (stage == "overwrite") states.push_back(Read(*file).value_or(""));
      return stage != "write";
    });
    EXPECT_FALSE(store_.set(group, key, std::nullopt));
    foundation::SetAtomicWriteFaultForTesting(nullptr);
    states.push_back(Read(*file).value_or(""));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(store_.get(group, key), std::nullopt);
    EXPECT_EQ(states.back().find("s3cret"), std::string::npos);
    // Each state a power cut may leave, with the write after it.
    auto check = [&](const std::string& mixed) {
      std::optional<Value> read = Value::ParseJson(mixed);
      ASSERT_TRUE(read && read->isDictionary()) << mixed;
      EXPECT_EQ((*read)["ext_a"].toString(), aValue);
      EXPECT_EQ((*read)["ext_b"].toString(), c.extB);
      // The whole token when its overwrite had not landed; never a piece.
      std::optional<std::string> token = (*read)[key].toString();
      if (token) {
        EXPECT_EQ(*token, c.token);
      }
      Write(*file, mixed);
      ASSERT_TRUE(store_.set(group, "ext_c", "c"));
      read = Value::ParseJson(Read(*file).value_or(""));
      ASSERT_TRUE(read && read->isDictionary());
      for (const std::string& k : read->dictionary()->keys()) {
        EXPECT_TRUE(k == "ext_a" || k == "ext_b" || k == "ext_c" ||
                    (k == key && (*read)[key].toString() == c.token))
            << "kept \"" << k << "\"";
      }
      ASSERT_TRUE(store_.set(group, "ext_c", std::nullopt));
    };
    for (size_t step = 0; step + 1 < states.size(); ++step) {
      const std::string& before = states[step];
      const std::string& after = states[step + 1];
      ASSERT_EQ(before.size(), after.size());
      // The sectors this step changes; the others read the same either way.
      std::vector<size_t> changed;
      for (size_t at = 0; at < before.size(); at += 512) {
        if (before.compare(at, 512, after, at, 512) != 0) changed.push_back(at);
      }
      ASSERT_LE(changed.size(), 12u);
      for (uint32_t mask = 0; mask < (1u << changed.size()); ++mask) {
        std::string mixed = before;
        for (size_t i = 0; i < changed.size(); ++i) {
          if (mask & (1u << i)) {
            mixed.replace(changed[i], std::min<size_t>(512, after.size() - changed[i]), after,
                          changed[i], 512);
          }
        }
        SCOPED_TRACE("step " + std::to_string(step) + " mask " + std::to_string(mask));
        check(mixed);
      }
    }
    // The next write takes the scrub's leftovers out, and keeps the rest.
    Write(*file, states.back());
    ASSERT_TRUE(store_.set(group, "ext_c", "c"));
    std::optional<Value> read = Value::ParseJson(Read(*file).value_or(""));
    ASSERT_TRUE(read && read->isDictionary());
    EXPECT_EQ(read->dictionary()->keys(),
              (std::vector<std::string>{"ext_a", "ext_b", "ext_c"}));
    EXPECT_EQ(store_.get(group, "ext_b"), c.extB);
  }
}

TEST_F(SecretStoreTest, GroupsKeysAndFreshReads) {
  EXPECT_EQ(store_.get("g1", "k"), std::nullopt);
  ASSERT_TRUE(store_.set("g1", "k", "v1"));
  ASSERT_TRUE(store_.set("g2", "k", "v2"));
  EXPECT_EQ(store_.get("g1", "k"), "v1");
  EXPECT_EQ(store_.get("g2", "k"), "v2");

  // A change written by someone else is seen on the next read.
  std::optional<fs::path> file = store_.fileOf("g1");
  ASSERT_TRUE(file);
  Write(*file, R"({"k": "changed"})");
  EXPECT_EQ(store_.get("g1", "k"), "changed");

  ASSERT_TRUE(store_.set("g1", "k", std::nullopt));
  EXPECT_EQ(store_.get("g1", "k"), std::nullopt);
  EXPECT_TRUE(store_.set("g1", "absent", std::nullopt));

  // Group names never leave the folder; a damaged file reads as nothing.
  for (const char* bad : {"", "../escape", "a/b", ".."}) {
    EXPECT_FALSE(store_.set(bad, "k", "v")) << bad;
    EXPECT_EQ(store_.get(bad, "k"), std::nullopt) << bad;
  }
  Write(*file, "not json");
  EXPECT_EQ(store_.get("g1", "k"), std::nullopt);
  EXPECT_TRUE(store_.set("g1", "k", "again"));
  EXPECT_EQ(store_.get("g1", "k"), "again");
}

// Two processes (the app and its share extension) writing one group take
// turns: neither loses the other's keys, and neither's copy is taken for a
// killed write's.
TEST_F(SecretStoreTest, TwoProcessesWritingOneGroupKeepEachOthersKeys) {
  // A forked child has only the thread that forked: a lock another thread
  // held then (the sanitizer's allocator's, say) is never let go there. The
  // update server's threads go first.
  server_->stop();
  server_.reset();
  constexpr int kKeys = 100;
  EXPECT_TRUE(corvane::testing::EachInAChild({"p", "q"}, [&](const std::string& who) {
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) ok = store_.set("g", who + std::to_string(i), "v") && ok;
    return ok;
  }));
  for (const char* who : {"p", "q"}) {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(store_.get("g", who + std::to_string(i)), "v") << who << i;
    }
  }
}

// A write killed between its temporary file and its rename leaves a whole
// copy of the group beside it: gone at the next open (a read keeps one whose
// writer still runs), and every one goes at the next write, under the lock
// writers take, so that after a logout no file in the folder holds the
// token, even when the killed writer's pid is running again after a reboot.
TEST_F(SecretStoreTest, AKilledWritesCopyIsGoneAfterTheNextOpen) {
  const std::string token = R"({"token": "s3cret-token"})";
  ASSERT_TRUE(store_.set("g", "token", "s3cret-token"));
  std::optional<fs::path> file = store_.fileOf("g");
  ASSERT_TRUE(file);
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string name = file->filename().string();
  const fs::path ofDead = data_ / "secrets" / (name + ".tmp." + std::to_string(dead) + ".3");
  const fs::path ofThis = data_ / "secrets" / (name + ".tmp." + std::to_string(getpid()) + ".9");
  const fs::path ofRunning = data_ / "secrets" / (name + ".tmp.1.2");
  for (const fs::path& p : {ofDead, ofThis, ofRunning}) Write(p, token);

  EXPECT_EQ(store_.get("g", "token"), "s3cret-token");
  EXPECT_FALSE(fs::exists(ofDead));
  EXPECT_FALSE(fs::exists(ofThis));
  EXPECT_TRUE(fs::exists(ofRunning));

  Write(ofDead, token);
  ASSERT_TRUE(store_.set("g", "token", std::nullopt));  // the logout
  for (const auto& entry : fs::directory_iterator(data_ / "secrets")) {
    EXPECT_EQ(Read(entry.path()).value_or("").find("s3cret-token"), std::string::npos)
        << entry.path();
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// Another writer holding the secrets folder's lock, as one whose disk
// flushes slowly does.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lockFile) {
    fd_ = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~LockHolder() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A logout waits for a writer that holds the lock longer than a poll of
// a few seconds would, and reports success only once the token is gone.
TEST_F(SecretStoreTest, ALogoutWaitsForAWriterWhoseDiskIsSlow) {
  ASSERT_TRUE(store_.set("g", "token", "s3cret-token"));
  std::optional<fs::path> file = store_.fileOf("g");
  ASSERT_TRUE(file);
  auto holder = std::make_unique<LockHolder>(data_ / "secrets" / ".lock");
  std::thread slow([&] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    holder->release();
  });
  EXPECT_TRUE(store_.set("g", "token", std::nullopt));
  slow.join();
  EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
}

// A removal that cannot take the lock (a holder that never lets go, another
// user's lock file) fails, but is not lost: reads no longer see the token,
// and the next start, or the next write of the group, completes it before
// anything asked later.
TEST_F(SecretStoreTest, ARemovalThatCannotLockIsCompletedLater) {
  // Short only while blocked: the write that gave up leaves a thread that
  // takes and drops the lock once the holder lets go.
  auto failingLogout = [&] {
    foundation::SetWritersLockWaitForTesting(std::chrono::milliseconds(200));
    const bool ok = store_.set("g", "token", std::nullopt);
    foundation::SetWritersLockWaitForTesting(std::chrono::seconds(60));
    return ok;
  };
  const fs::path lock = data_ / "secrets" / ".lock";
  struct Case {
    const char* name;
    std::function<std::function<void()>()> block;  // returns the unblock
  };
  const std::vector<Case> cases = {
      {"held by another writer",
       [&]() -> std::function<void()> {
         auto holder = std::make_shared<LockHolder>(lock);
         return [holder] { holder->release(); };
       }},
      {"another user's lock file",
       [&]() -> std::function<void()> {
         EXPECT_EQ(chown(lock.c_str(), 65534, 65534), 0);
         return [&] { EXPECT_EQ(chown(lock.c_str(), 0, 0), 0); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's lock file" && geteuid() != 0) continue;  // chown
    ASSERT_TRUE(store_.set("g", "token", "s3cret-token"));
    ASSERT_TRUE(store_.set("g", "other", "kept"));
    std::optional<fs::path> file = store_.fileOf("g");
    ASSERT_TRUE(file);
    std::function<void()> unblock = c.block();
    {
      corvane::testing::PlatformLogCapture log;
      EXPECT_FALSE(failingLogout());
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_NE(log.Lines()[0].second.find("completes at the next start"), std::string::npos);
    }
    EXPECT_EQ(store_.get("g", "token"), std::nullopt);
    EXPECT_EQ(store_.get("g", "other"), "kept");
    {
      // A start while it is still blocked says what is pending, and why.
      corvane::testing::PlatformLogCapture log;
      foundation::SetWritersLockWaitForTesting(std::chrono::milliseconds(200));
      EXPECT_FALSE(store_.completePendingRemovals());
      foundation::SetWritersLockWaitForTesting(std::chrono::seconds(60));
      bool said = false;
      for (const auto& line : log.Lines()) {
        said = said || line.second.find("a logout of group g is pending: ") != std::string::npos;
      }
      EXPECT_TRUE(said);
    }
    unblock();
    // The next start.
    EXPECT_TRUE(store_.completePendingRemovals());
    EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
    EXPECT_EQ(store_.get("g", "other"), "kept");

    // A login after a kept removal keeps its token.
    unblock = c.block();
    EXPECT_FALSE(failingLogout());
    unblock();
    ASSERT_TRUE(store_.set("g", "token", "new-token"));
    EXPECT_EQ(store_.get("g", "token"), "new-token");
    EXPECT_TRUE(store_.completePendingRemovals());
    EXPECT_EQ(store_.get("g", "token"), "new-token");
    for (const auto& entry : fs::directory_iterator(data_ / "secrets")) {
      EXPECT_EQ(entry.path().filename().string().find(".removal."), std::string::npos);
    }
  }
}

// A login after a kept removal, killed at any step of its write, is never
// undone by that removal at the next start: the removal goes for good
// before the new token is written. The killed removal's temporaries go too.
TEST_F(SecretStoreTest, ALoginAfterAKeptRemovalSurvivesAKillAtEveryStep) {
  server_->stop();
  server_.reset();
  std::optional<fs::path> file = store_.fileOf("g");
  ASSERT_TRUE(file);
  bool completed = false;
  for (int kill = 1; !completed && kill < 40; ++kill) {
    SCOPED_TRACE("killed at write stage " + std::to_string(kill));
    fs::remove_all(data_ / "secrets");
    ASSERT_TRUE(store_.set("g", "token", "s3cret-token"));
    // As a logout of an earlier run kept it, and a kept removal killed
    // before its rename.
    Write(file->string() + ".removal.1.0", R"({"remove": "token"})");
    Write(file->string() + ".removal.1.1.tmp.1.5", R"({"remove": "token"})");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int stage = 0;
      foundation::SetAtomicWriteFaultForTesting([&stage, kill](std::string_view) {
        if (++stage == kill) _exit(3);
        return true;
      });
      _exit(store_.set("g", "token", "new-token") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    completed = WEXITSTATUS(status) == 0;
    const bool stored = Read(*file).value_or("").find("new-token") != std::string::npos;
    // The next start.
    store_.completePendingRemovals();
    const std::optional<std::string> token = store_.get("g", "token");
    EXPECT_NE(token, "s3cret-token");
    if (stored) {
      EXPECT_EQ(token, "new-token");
    }
    for (const auto& entry : fs::directory_iterator(data_ / "secrets")) {
      EXPECT_EQ(entry.path().filename().string().find(".removal."), std::string::npos)
          << entry.path();
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace cvn
