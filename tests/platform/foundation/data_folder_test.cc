#include "platform/foundation/data_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/secret_store.h"

namespace foundation {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

// A data folder as the host lays it out, beside a look-alike that another
// user planted, under `parent`.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-data-folder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    parent_ = root_ / "parent";
    data_ = parent_ / "data";
    Plant(data_, "mine");
    Plant(parent_ / "other", "attacker");
    if (geteuid() == 0) ChownTree(parent_ / "other");
  }
  void TearDown() override {
    SetDataFolderCheckHookForTesting(nullptr);
    ReleaseDataFolder();
    UserDefaults::SetStorageFolder({});
    services::SecretStore::Default().setStorageFolder({});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Plant(const fs::path& data, const std::string& who) {
    const auto mode = fs::perms::owner_read | fs::perms::owner_write;
    for (const char* f : {"caches", "defaults", "secrets"}) {
      fs::create_directories(data / f);
      ASSERT_EQ(chmod((data / f).c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(data.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileAtomically(data / "caches" / "main.jsbundle.1.0", who, mode));
    ASSERT_TRUE(WriteFileAtomically(data / "defaults" / "standard.json",
                                    "{\"ETAG\": \"" + who + "\"}", mode));
    ASSERT_TRUE(WriteFileAtomically(data / "secrets" / "group.secrets",
                                    "{\"token\": \"" + who + "\"}", mode));
  }
  static void ChownTree(const fs::path& top) {
    ASSERT_EQ(lchown(top.c_str(), kOtherUser, kOtherUser), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
    }
  }
  // What every store reads from the data folder, "" where it reads nothing.
  std::vector<std::string> ReadAll() {
    UserDefaults::SetStorageFolder(data_ / "defaults");
    services::SecretStore& secrets = services::SecretStore::Default();
    secrets.setStorageFolder(data_ / "secrets");
    return {ReadFile(data_ / "caches" / "main.jsbundle.1.0").value_or(""),
            UserDefaults::Standard()->string("ETAG").value_or(""),
            secrets.get("group", "token").value_or("")};
  }
  fs::path root_, parent_, data_;
};

// The folders above the data folder, as ssh checks the path to a key.
TEST_F(DataFolderTest, FoldersAboveMustBeRootsOrTheUsersAndNotOpenToOthers) {
  struct Case {
    const char* name;
    mode_t parentMode;
    bool otherOwner;  // root only (chown)
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"0755", 0755, false, true},
      {"sticky 1777", 01777, false, true},
      {"0777", 0777, false, false},
      {"group-writable 0775", 0775, false, false},
      {"another user's 0755", 0755, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && geteuid() != 0) continue;
    ASSERT_EQ(chmod(parent_.c_str(), c.parentMode), 0);
    ASSERT_EQ(lchown(parent_.c_str(), c.otherOwner ? kOtherUser : geteuid(), -1), 0);
    std::string error;
    EXPECT_EQ(CheckOwnFolder(data_, FolderPrivacy::kNoOthersWrite, &error), c.trusted) << error;
    EXPECT_EQ(HoldDataFolder(data_, &error), c.trusted) << error;
    if (!c.trusted) {
      EXPECT_NE(error.find(parent_.string()), std::string::npos) << error;
    }
    // A refused folder is not used at all, and its files are not written.
    const std::vector<std::string> read = ReadAll();
    EXPECT_EQ(read, c.trusted ? std::vector<std::string>(3, "mine")
                              : std::vector<std::string>(3, ""));
    EXPECT_EQ(services::SecretStore::Default().set("group", "token", "mine"), c.trusted);
    ReleaseDataFolder();
  }
}

// The data path is checked as given: a symbolic link on it is followed only
// when root or the user owns it, since its owner may point it elsewhere at
// any moment. Another user's links need root (lchown).
TEST_F(DataFolderTest, LinksOnTheDataPathAreTrustedOnlyWhenRootsOrTheUsers) {
  const bool root = geteuid() == 0;
  fs::create_directory_symlink(parent_, root_ / "absolute");
  fs::create_directory_symlink("parent", root_ / "relative");
  fs::create_directory_symlink(parent_, root_ / "theirs");
  fs::create_directory_symlink(root_ / "theirs", root_ / "to-theirs");
  if (root) {
    ASSERT_EQ(lchown((root_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  }
  const struct {
    const char* link;
    bool trusted;
  } cases[] = {
      {"absolute", true}, {"relative", true}, {"theirs", !root}, {"to-theirs", !root}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path data = root_ / c.link / "data";
    std::string error;
    EXPECT_EQ(CheckOwnFolder(data, FolderPrivacy::kNoOthersWrite, &error), c.trusted) << error;
    EXPECT_EQ(HoldDataFolder(data, &error), c.trusted) << error;
    if (!c.trusted) {
      EXPECT_NE(error.find((root_ / "theirs").string() + " is a symbolic link owned by uid 65534"),
                std::string::npos)
          << error;
    }
    EXPECT_EQ(ReadFile(data / "caches" / "main.jsbundle.1.0").value_or(""), c.trusted ? "mine" : "");
    ReleaseDataFolder();
  }
}

// Swapped for another user's folder (renameat2 RENAME_EXCHANGE, as a user
// who could write `parent` would) just after the check: every read and write
// still reaches the folder that was checked.
TEST_F(DataFolderTest, AFolderSwappedAfterTheCheckIsNeverRead) {
  SetDataFolderCheckHookForTesting([this](const fs::path&) {
    ASSERT_EQ(renameat2(AT_FDCWD, data_.c_str(), AT_FDCWD, (parent_ / "other").c_str(),
                        RENAME_EXCHANGE),
              0);
  });
  std::string error;
  ASSERT_TRUE(HoldDataFolder(data_, &error)) << error;
  EXPECT_EQ(ReadAll(), std::vector<std::string>(3, "mine"));
  EXPECT_TRUE(CheckOwnFolder(data_ / "caches", FolderPrivacy::kNoOthersWrite, &error)) << error;
  EXPECT_TRUE(CheckOwnFile(data_ / "caches" / "main.jsbundle.1.0", &error)) << error;
  EXPECT_TRUE(services::SecretStore::Default().set("group", "token", "new"));
  // The checked folder now sits at "other"; the swapped-in one is untouched.
  EXPECT_NE(ReadFile(parent_ / "other" / "secrets" / "group.secrets").value_or("").find("new"),
            std::string::npos);
  ReleaseDataFolder();
  EXPECT_NE(ReadFile(data_ / "secrets" / "group.secrets").value_or("").find("attacker"),
            std::string::npos);

  // Swapped before the check: the other user's folder is refused.
  if (geteuid() != 0) return;
  SetDataFolderCheckHookForTesting(nullptr);
  EXPECT_FALSE(HoldDataFolder(data_, &error));
  EXPECT_NE(error.find("is owned by uid 65534"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(), std::vector<std::string>(3, ""));
}

}  // namespace
}  // namespace foundation
