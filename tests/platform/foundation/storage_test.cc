#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/secret_store.h"
#include "tests/support/child_program.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/scoped_mount.h"

namespace foundation {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-foundation-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    SetAtomicWriteFaultForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomically(p, text, fs::perms::owner_read | fs::perms::owner_write));
  }
  fs::path root_;
};

using UserDefaultsTest = TempFolder;

// Whether someone waits in the kernel for the flock on `lockFile` (a "->"
// line of /proc/locks naming its device and inode), within `bound`.
bool SomeoneWaitsForTheLock(const fs::path& lockFile, std::chrono::milliseconds bound) {
  struct stat st {};
  if (stat(lockFile.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    std::istringstream locks(ReadFile("/proc/locks").value_or(""));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() > 6 && f[1] == "->" && f[2] == "FLOCK" && f[6] == id) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST_F(UserDefaultsTest, SurvivesARestartWithKindsIntact) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  auto standard = UserDefaults::Standard();
  Value list = MakeArray({"fr-FR", "en"});
  EXPECT_TRUE(standard->set("ETAG", "W/\"abc\""));
  EXPECT_TRUE(standard->set("app_opened_timestamp", 1700000000.25));
  EXPECT_TRUE(standard->set("SELECTED_BROWSER", 2));
  EXPECT_TRUE(standard->set("AppleLanguages", list));
  EXPECT_TRUE(standard->set("nested", MakeDictionary({{"z", 1}, {"a", MakeArray({true})}})));
  list.array()->push_back("de");  // the store keeps its own copy
  EXPECT_TRUE(UserDefaults::Suite("group.corvane")->set("_selectedChannelKey", "{not json"));

  UserDefaults::SetStorageFolder(root_ / "defaults");  // restart
  auto again = UserDefaults::Standard();
  EXPECT_NE(again, standard);
  EXPECT_EQ(again->string("ETAG"), "W/\"abc\"");
  EXPECT_EQ(again->doubleValue("app_opened_timestamp"), 1700000000.25);
  EXPECT_EQ(again->integer("SELECTED_BROWSER"), 2);
  EXPECT_EQ(*again->array("AppleLanguages"), MakeArray({"fr-FR", "en"}));
  EXPECT_EQ((*again->dictionary("nested"))["a"][0].toBool(), true);
  EXPECT_FALSE(again->object("_selectedChannelKey"));  // suites are separate
  EXPECT_EQ(UserDefaults::Suite("group.corvane")->string("_selectedChannelKey"), "{not json");

  // Absent reads and wrong kinds.
  EXPECT_FALSE(again->string("missing"));
  EXPECT_EQ(again->integer("ETAG"), 0);
  EXPECT_FALSE(again->boolValue("missing"));
  EXPECT_FALSE(again->array("ETAG"));

  // Null removes, like remove.
  EXPECT_TRUE(again->set("ETAG", Value()));
  EXPECT_TRUE(again->remove("SELECTED_BROWSER"));
  UserDefaults::SetStorageFolder(root_ / "defaults");
  EXPECT_FALSE(UserDefaults::Standard()->object("ETAG"));
  EXPECT_FALSE(UserDefaults::Standard()->object("SELECTED_BROWSER"));
}

TEST_F(UserDefaultsTest, FilesAreOwnerOnly) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  auto suite = UserDefaults::Suite("group.corvane");
  ASSERT_TRUE(suite->set("_authenticationTokenKey", "t"));
  struct stat st {};
  ASSERT_EQ(stat(suite->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ / "defaults").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(UserDefaultsTest, ATornWriteLeavesThePreviousFileIntact) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  auto standard = UserDefaults::Standard();
  ASSERT_TRUE(standard->set("ETAG", "first"));
  for (const char* stage : {"open", "write", "fsync", "rename"}) {
    SCOPED_TRACE(stage);
    SetAtomicWriteFaultForTesting([stage](std::string_view s) { return s != stage; });
    EXPECT_FALSE(standard->set("ETAG", std::string(10000, 'x')));
    SetAtomicWriteFaultForTesting(nullptr);
    UserDefaults::SetStorageFolder(root_ / "defaults");
    EXPECT_EQ(UserDefaults::Standard()->string("ETAG"), "first");
    standard = UserDefaults::Standard();
  }
  // No temporary files are left behind.
  EXPECT_EQ(*FileManager::Default().contentsOfDirectory(root_ / "defaults"),
            (std::vector<std::string>{".lock", "standard.json"}));
  // A store whose file is corrupt starts empty rather than failing.
  Write(root_ / "defaults" / "standard.json", "{\"ETAG\": ");
  UserDefaults::SetStorageFolder(root_ / "defaults");
  EXPECT_FALSE(UserDefaults::Standard()->object("ETAG"));
}

TEST_F(UserDefaultsTest, SuiteNamesThatLeaveTheFolderAreRefused) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  for (const char* name : {"", "../evil", "a/b", "/etc/passwd"}) {
    EXPECT_EQ(UserDefaults::Suite(name), nullptr) << name;
  }
  EXPECT_NE(UserDefaults::Suite("group.com.corvane"), nullptr);
}

// Whatever stands where the standard file should be, the store is there
// (empty), each refused read or write is one line, and nothing waits on a
// writer or reads a huge file whole. What stood there is left as it was.
TEST_F(UserDefaultsTest, ARefusedFileIsAnEmptyStoreWhoseWritesFail) {
  const fs::path folder = root_ / "defaults";
  const fs::path file = folder / "standard.json";
  const fs::path outside = root_ / "dotfiles" / "standard.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"link outside", [&] { fs::create_symlink(outside, file); }},
      {"link to itself", [&] { fs::create_symlink("standard.json", file); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(file); }},
      {"200 MB", [&] {
         int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, off_t{200} << 20), 0);  // sparse
         close(fd);
       }},
  };
  fs::create_directories(outside.parent_path());
  Write(outside, R"({"ETAG": "from dotfiles"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.make();
    corvane::testing::PlatformLogCapture log;
    UserDefaults::SetStorageFolder(folder);
    std::shared_ptr<UserDefaults> standard = UserDefaults::Standard();
    ASSERT_NE(standard, nullptr);
    EXPECT_FALSE(standard->object("ETAG"));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(standard->set("ETAG", "mine"));
    EXPECT_FALSE(standard->object("ETAG"));
    EXPECT_EQ(log.Lines().size(), 2u);
    for (const auto& line : log.Lines()) EXPECT_NE(line.second.find(file.string()), std::string::npos);
  }
  EXPECT_EQ(ReadFile(outside), R"({"ETAG": "from dotfiles"})");
  UserDefaults::SetStorageFolder({});
}

// Two stores of one file, as two processes hold them: each change is made
// to what the file holds now, so neither loses the other's keys.
TEST_F(UserDefaultsTest, WritersSharingAFileKeepEachOthersKeys) {
  fs::path file = root_ / "defaults" / "standard.json";
  ASSERT_TRUE(MakeOwnFolder(file.parent_path(), FolderPrivacy::kNoOthersWrite));
  UserDefaults host(file), check(file);
  EXPECT_TRUE(host.set("a", 1));
  EXPECT_TRUE(check.set("b", 2));
  EXPECT_TRUE(host.remove("c"));
  EXPECT_TRUE(host.set("c", 3));
  EXPECT_TRUE(check.remove("a"));
  UserDefaults reread(file);
  EXPECT_FALSE(reread.object("a"));
  EXPECT_EQ(reread.integer("b"), 2);
  EXPECT_EQ(reread.integer("c"), 3);

  // Two processes at once, 300 keys each, on tmpfs where the flushes of
  // 600 atomic writes cost nothing.
  char shm[] = "/dev/shm/corvane-defaults-XXXXXX";
  const bool onTmpfs = mkdtemp(shm) != nullptr;
  if (onTmpfs) file = fs::path(shm) / "defaults" / "standard.json";
  ASSERT_TRUE(MakeOwnFolder(file.parent_path(), FolderPrivacy::kNoOthersWrite));
  constexpr int kKeys = 300;
  EXPECT_TRUE(corvane::testing::EachInAChild({"p", "q"}, [&](const std::string& who) {
    UserDefaults mine(file);
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) ok = mine.set(who + std::to_string(i), i) && ok;
    return ok;
  }));
  UserDefaults after(file);
  for (const char* who : {"p", "q"}) {
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(after.integer(who + std::to_string(i)), i) << who << i;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "standard.json"}));
  if (onTmpfs) fs::remove_all(shm);
}

// Another process holding the writers' lock: a writer of this process
// waits for it off main, and meanwhile reads (from memory) and a write
// that must not wait return at once, the latter read back at once; the
// deferred write lands after, and the end of the process waits for it.
TEST_F(UserDefaultsTest, AWriterWaitingForTheLockHoldsUpNoReader) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  std::shared_ptr<UserDefaults> defaults = UserDefaults::Standard();
  ASSERT_TRUE(defaults->set("vendor", "v"));
  int holder = open((root_ / "defaults" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // The holder lets go once the reads returned, or after 20 s: a read that
  // waited for the lock would return only then.
  std::mutex mutex;
  std::condition_variable returned_cv;
  bool returned = false, gaveUp = false;
  std::thread letGo([&] {
    std::unique_lock<std::mutex> lock(mutex);
    gaveUp = !returned_cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
    close(holder);
  });
  std::thread writer([&] { EXPECT_TRUE(defaults->set("stamp", 1.5)); });
  EXPECT_TRUE(SomeoneWaitsForTheLock(root_ / "defaults" / ".lock", std::chrono::seconds(10)))
      << "the writer never waited for the lock";
  EXPECT_EQ(defaults->string("vendor"), "v");
  EXPECT_TRUE(defaults->setWithoutWaiting("later", 2));
  EXPECT_TRUE(defaults->setWithoutWaiting("vendor", Value()));
  EXPECT_EQ(defaults->integer("later"), 2);
  EXPECT_FALSE(defaults->object("vendor"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(gaveUp) << "a read waited for the lock";
    returned = true;
  }
  returned_cv.notify_all();
  letGo.join();
  writer.join();
  EXPECT_TRUE(UserDefaults::FinishWrites(std::chrono::seconds(10)));
  // A restart reads the file.
  UserDefaults::SetStorageFolder(root_ / "defaults");
  defaults = UserDefaults::Standard();
  EXPECT_EQ(defaults->integer("later"), 2);
  EXPECT_FALSE(defaults->object("vendor"));
  EXPECT_EQ(defaults->doubleValue("stamp"), 1.5);
  UserDefaults::SetStorageFolder({});
}

// A value set without waiting whose write fails is still served, until a
// later change of its key is written.
TEST_F(UserDefaultsTest, AValueSetWithoutWaitingIsServedWhenItsWriteFails) {
  UserDefaults::SetStorageFolder(root_ / "defaults");
  std::shared_ptr<UserDefaults> defaults = UserDefaults::Standard();
  ASSERT_TRUE(defaults->set("stamp", 1.0));
  SetAtomicWriteFaultForTesting([](std::string_view stage) { return stage != "write"; });
  EXPECT_FALSE(defaults->setWithoutWaiting("stamp", 2.0));
  EXPECT_FALSE(defaults->setWithoutWaiting("vendor", "v"));
  EXPECT_FALSE(defaults->set("other", 3));
  SetAtomicWriteFaultForTesting(nullptr);
  EXPECT_EQ(defaults->doubleValue("stamp"), 2.0);
  EXPECT_EQ(defaults->string("vendor"), "v");
  EXPECT_FALSE(defaults->object("other"));  // a plain set still leaves nothing
  ASSERT_TRUE(defaults->set("stamp", 4.0));
  EXPECT_EQ(defaults->doubleValue("stamp"), 4.0);
  UserDefaults::SetStorageFolder(root_ / "defaults");
  EXPECT_EQ(UserDefaults::Standard()->doubleValue("stamp"), 4.0);
  EXPECT_FALSE(UserDefaults::Standard()->object("vendor"));
  UserDefaults::SetStorageFolder({});
}

// Another local user who may read the defaults folder (0755, as a user may
// leave it) cannot hold the writers' lock: neither the folder's nor its lock
// file's. Needs root, to be that user in a child.
TEST_F(UserDefaultsTest, AnotherUserCannotHoldTheWritersLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path folder = root_ / "defaults";
  UserDefaults::SetStorageFolder(folder);
  ASSERT_TRUE(UserDefaults::Standard()->set("a", 1));
  for (const fs::path& f : {root_, folder}) fs::permissions(f, fs::perms(0755));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    char held = 0;
    for (const fs::path& p : {folder, folder / UserDefaults::kLockFileName}) {
      int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;  // kept until exit
    }
    if (write(ready[1], &held, 1) != 1) _exit(3);
    char byte;
    (void)!read(done[0], &byte, 1);  // until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 1);  // the folder, never the lock file
  EXPECT_TRUE(UserDefaults::Standard()->set("b", 2));
  close(done[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  UserDefaults::SetStorageFolder(folder);
  EXPECT_EQ(UserDefaults::Standard()->integer("b"), 2);
}

// A lock file a restore or sync tool left in the wrong mode or kind, in a
// folder only the user can open, is put right by the next writer instead of
// failing every write for good; nothing is followed, and another owner's
// file (a row for root only) or one in a folder others may open is refused.
TEST_F(UserDefaultsTest, AWrongLockFileOfTheUsersOwnIsMended) {
  const fs::path folder = root_ / "defaults";
  const fs::path lock = folder / UserDefaults::kLockFileName;
  const fs::path aside = root_ / "aside";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool writes;
  };
  auto file = [&](mode_t mode) {
    return [&, mode] {
      int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(chmod(lock.c_str(), mode), 0);
    };
  };
  const std::vector<Case> cases = {
      {"0644", file(0644), true},
      {"0400", file(0400), true},
      {"000", file(0), true},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, true},
      {"folder", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); }, true},
      {"link", [&] { fs::create_symlink(aside, lock); }, true},
      {"0644 in a folder others may open",
       [&] {
         file(0644)();
         ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
       },
       false},
      {"another user's",
       [&] {
         file(0600)();
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       },
       false},
  };
  Write(aside, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && geteuid() != 0) continue;  // chown
    fs::remove_all(folder);
    ASSERT_TRUE(MakeOwnFolder(folder, FolderPrivacy::kNoOthersWrite));
    c.make();
    UserDefaults::SetStorageFolder(folder);
    EXPECT_EQ(UserDefaults::Standard()->set("a", 1), c.writes);
    EXPECT_EQ(UserDefaults::Standard()->set("b", 2), c.writes);
    UserDefaults::SetStorageFolder(folder);
    EXPECT_EQ(UserDefaults::Standard()->integer("b"), c.writes ? 2 : 0);
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    if (c.writes) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 077, 0u);  // root may open 0400 and 000 as they are
    }
  }
  EXPECT_EQ(ReadFile(aside), "kept");
  UserDefaults::SetStorageFolder({});
}

using PathHelperTest = TempFolder;

TEST_F(PathHelperTest, RefusalTable) {
  fs::create_directories(root_ / "caches" / "assets");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", root_ / "caches" / "escape");
  const fs::path caches = root_ / "caches";
  struct Case {
    std::string relative;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"main.jsbundle", true},
      {"assets/images/logo.png", true},
      {"./assets//x.png", true},
      {"new/folder/file", true},
      {"", false},
      {".", false},
      {"assets/..", false},
      {"../outside/x", false},
      {"assets/../../outside", false},
      {"/etc/passwd", false},
      {"escape/x", false},  // a link inside that points out
      {std::string("a\0b", 3), false},
  };
  // A root reached through a link is named as given (the held data folder's
  // name), its containment checked where the link leads.
  fs::create_directory_symlink(root_, root_ / "via");
  // The same answers whether the root exists yet or not (no links there).
  for (const fs::path& root : {caches, root_ / "via" / "caches", root_ / "not-yet"}) {
    for (const Case& c : cases) {
      if (root == root_ / "not-yet" && c.relative == "escape/x") continue;
      std::optional<fs::path> p = ResolveInside(root, c.relative);
      EXPECT_EQ(p.has_value(), c.accepted) << root << " " << c.relative;
      if (p) {
        EXPECT_EQ(p->string().rfind(root.string() + "/", 0), 0u) << *p;
      }
    }
  }
}

using FileManagerTest = TempFolder;

TEST_F(FileManagerTest, CreateListCopyMoveRemove) {
  FileManager& fm = FileManager::Default();
  std::string error;
  EXPECT_FALSE(fm.createDirectory(root_ / "a" / "b", false, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(fm.createDirectory(root_ / "a" / "b", true));
  EXPECT_TRUE(fm.createDirectory(root_ / "a" / "b", true));  // existing is fine
  Write(root_ / "a" / "b" / "f.txt", "hello");
  Write(root_ / "a" / "g.txt", "g");
  bool isDir = false;
  EXPECT_TRUE(fm.fileExists(root_ / "a", &isDir));
  EXPECT_TRUE(isDir);
  EXPECT_TRUE(fm.fileExists(root_ / "a" / "g.txt", &isDir));
  EXPECT_FALSE(isDir);
  EXPECT_FALSE(fm.fileExists(root_ / "nope"));
  EXPECT_EQ(*fm.contentsOfDirectory(root_ / "a"), (std::vector<std::string>{"b", "g.txt"}));
  EXPECT_FALSE(fm.contentsOfDirectory(root_ / "nope", &error));

  ASSERT_TRUE(fm.copyItem(root_ / "a", root_ / "copy"));
  EXPECT_EQ(fm.contents(root_ / "copy" / "b" / "f.txt"), "hello");
  EXPECT_FALSE(fm.copyItem(root_ / "a" / "g.txt", root_ / "copy" / "g.txt", &error));
  EXPECT_FALSE(fm.copyItem(root_ / "missing", root_ / "x"));

  ASSERT_TRUE(fm.moveItem(root_ / "copy" / "g.txt", root_ / "moved.txt"));
  EXPECT_FALSE(fm.fileExists(root_ / "copy" / "g.txt"));
  EXPECT_FALSE(fm.moveItem(root_ / "a" / "g.txt", root_ / "moved.txt"));  // target exists

  ASSERT_TRUE(fm.removeItem(root_ / "copy"));
  EXPECT_FALSE(fm.fileExists(root_ / "copy"));
  EXPECT_FALSE(fm.removeItem(root_ / "copy"));
  EXPECT_FALSE(fm.contents(root_ / "a"));  // a folder is not a file

  ASSERT_TRUE(fm.writeAtomically(root_ / "w.txt", "v1"));
  ASSERT_TRUE(fm.writeAtomically(root_ / "w.txt", "v2"));
  EXPECT_EQ(fm.contents(root_ / "w.txt"), "v2");
}

// A removal stays on one mount, as `rm --one-file-system`: a folder on
// another mount (a bind mount, a subvolume) inside the tree, or the tree
// itself being one, keeps all it holds. An overlay, whose files show their
// layer's device and whose folders the overlay's, is removed whole.
TEST_F(FileManagerTest, RemoveTreeStaysOnOneMount) {
  const fs::path tree = root_ / "tree";
  auto under = [](const fs::path& top) {
    return [top](const fs::path& p) { return p == top || StrictlyInside(top, p); };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&, bool, MountIdentity*)> hook;
    std::optional<fs::path> mountPoint;  // nullopt: removed whole
  };
  const std::vector<Case> cases = {
      {"one mount", nullptr, std::nullopt},
      {"overlay files on their layer's device",
       [](const fs::path&, bool folder, MountIdentity* m) {
         if (!folder) m->device += 1;
       },
       std::nullopt},
      {"bind mount inside",
       [in = under(tree / "a/m")](const fs::path& p, bool, MountIdentity* m) {
         if (in(p)) m->id = ~uint64_t{0};
       },
       tree / "a/m"},
      {"subvolume inside",
       [in = under(tree / "a/m")](const fs::path& p, bool, MountIdentity* m) {
         if (in(p)) m->device += 7;
       },
       tree / "a/m"},
      {"the tree is a mount point",
       [in = under(tree)](const fs::path& p, bool, MountIdentity* m) {
         if (in(p)) m->id = ~uint64_t{0};
       },
       tree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(tree / "a/m");
    Write(tree / "a/m/keep.txt", "kept");
    Write(tree / "a/b.txt", "b");
    SetMountHookForTesting(c.hook);
    EXPECT_EQ(FindMountPoint(tree), c.mountPoint);
    std::string error;
    EXPECT_EQ(RemoveTree(tree, &error), !c.mountPoint) << error;
    SetMountHookForTesting(nullptr);
    if (c.mountPoint) {
      EXPECT_NE(error.find(c.mountPoint->string() + " is a mount point"), std::string::npos)
          << error;
      EXPECT_EQ(ReadFile(tree / "a/m/keep.txt"), "kept");
    } else {
      EXPECT_FALSE(fs::exists(tree));
    }
    fs::remove_all(tree);
  }
  // A real bind mount of a folder of the user's (root only).
  fs::create_directories(root_ / "mine");
  fs::create_directories(tree / "a");
  Write(root_ / "mine/keep.txt", "the user's");
  corvane::testing::ScopedMount bind((root_ / "mine").string(), tree / "a/m", nullptr, MS_BIND);
  if (!bind.ok()) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(FindMountPoint(tree), tree / "a/m");
  EXPECT_FALSE(RemoveTree(tree));
  EXPECT_FALSE(RemoveTree(tree / "a/m"));
  EXPECT_EQ(ReadFile(root_ / "mine/keep.txt"), "the user's");
}

// A lock file that is right but cannot be opened for writing (a read-only
// mount) is said to be so, not mended.
TEST_F(FileManagerTest, ALockFileThatCannotBeOpenedForWritingSaysSo) {
  const fs::path folder = root_ / "ro";
  ASSERT_TRUE(MakeOwnFolder(folder, FolderPrivacy::kOwnerOnly));
  int fd = open((folder / ".lock").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  corvane::testing::ScopedMount bind(folder.string(), folder, nullptr, MS_BIND);
  if (!bind.ok()) GTEST_SKIP() << "cannot mount here";
  if (mount("", folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a read-only mount here";
  }
  std::string error;
  EXPECT_LT(OpenLockFile(folder / ".lock", &error), 0);
  EXPECT_NE(error.find("cannot be opened for writing"), std::string::npos) << error;
  EXPECT_EQ(error.find("cannot set its mode"), std::string::npos) << error;
}

TEST_F(FileManagerTest, FoldersAreConfigurable) {
  FileManager& fm = FileManager::Default();
  fs::path oldCaches = fm.cachesDirectory();
  fs::path oldTemp = fm.temporaryDirectory();
  fm.setCachesDirectory(root_ / "caches");
  fm.setTemporaryDirectory(root_ / "tmp");
  EXPECT_EQ(fm.cachesDirectory(), root_ / "caches");
  EXPECT_EQ(fm.temporaryDirectory(), root_ / "tmp");
  fm.setCachesDirectory(oldCaches);
  fm.setTemporaryDirectory(oldTemp);
}

// Each store against folders it must and must not trust. The row owned by
// another user runs as root only (chown).
using StorageFolderTest = TempFolder;

TEST_F(StorageFolderTest, OnlyTheUsersOwnFoldersAreUsed) {
  enum class Kind { kOwned0700, kOwned0750, kOpen0777, kOtherUser, kSymlink };
  struct Case {
    const char* name;
    Kind kind;
    bool caches, defaults, secrets;  // trusted by each store
  };
  const std::vector<Case> cases = {
      {"owned 0700", Kind::kOwned0700, true, true, true},
      {"owned 0750", Kind::kOwned0750, true, true, false},  // secrets: no group bits
      {"0777", Kind::kOpen0777, false, false, false},
      {"another user's", Kind::kOtherUser, false, false, false},
      {"a symlink to an own folder", Kind::kSymlink, false, false, false},
  };
  FileManager& fm = FileManager::Default();
  const fs::path savedCaches = fm.cachesDirectory();
  services::SecretStore& secrets = services::SecretStore::Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::kOtherUser && geteuid() != 0) continue;  // chown needs root
    const fs::path base = root_ / c.name;
    // The folder as another user could have left it, with a planted value.
    auto plant = [&](const fs::path& folder, const std::string& file, const std::string& text) {
      const fs::path real = c.kind == Kind::kSymlink ? base / ("real-" + folder.filename().string())
                                                     : folder;
      fs::create_directories(real);
      Write(real / file, text);
      if (c.kind == Kind::kSymlink) fs::create_directory_symlink(real, folder);
      mode_t mode = c.kind == Kind::kOwned0750 ? 0750 : c.kind == Kind::kOpen0777 ? 0777 : 0700;
      ASSERT_EQ(chmod(real.c_str(), mode), 0);
      if (c.kind == Kind::kOtherUser) {
        ASSERT_EQ(chown((real / file).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
      }
    };
    plant(base / "caches", "main.jsbundle.1.0", "attacker");
    plant(base / "defaults", "standard.json", R"({"ETAG": "attacker"})");
    plant(base / "secrets", "group.secrets", R"({"token": "attacker-session"})");

    fm.setCachesDirectory(base / "caches");
    std::string error;
    EXPECT_EQ(fm.ownCachesDirectory(&error).has_value(), c.caches) << error;
    EXPECT_EQ(CheckOwnFolder(base / "caches", FolderPrivacy::kNoOthersWrite), c.caches);

    UserDefaults::SetStorageFolder(base / "defaults");
    auto defaults = UserDefaults::Standard();
    EXPECT_EQ(defaults->string("ETAG").has_value(), c.defaults);
    EXPECT_EQ(defaults->set("ETAG", "mine"), c.defaults);
    UserDefaults::SetStorageFolder(base / "defaults");
    EXPECT_EQ(UserDefaults::Standard()->string("ETAG"),
              c.defaults ? std::optional<std::string>("mine") : std::nullopt);

    secrets.setStorageFolder(base / "secrets");
    EXPECT_EQ(secrets.get("group", "token").has_value(), c.secrets);
    EXPECT_EQ(secrets.set("group", "token", "mine"), c.secrets);
    EXPECT_EQ(secrets.get("group", "token"),
              c.secrets ? std::optional<std::string>("mine") : std::nullopt);
  }
  fm.setCachesDirectory(savedCaches);
  UserDefaults::SetStorageFolder({});
  secrets.setStorageFolder({});
}

// A folder the store makes itself is private; one it cannot make is a
// failed write.
TEST_F(StorageFolderTest, MadeFoldersArePrivateAndFailuresAreReported) {
  services::SecretStore& secrets = services::SecretStore::Default();
  secrets.setStorageFolder(root_ / "new" / "secrets");
  ASSERT_TRUE(secrets.set("group", "token", "t"));
  struct stat st {};
  ASSERT_EQ(lstat((root_ / "new" / "secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  secrets.setStorageFolder("/proc/corvane-secrets");
  EXPECT_FALSE(secrets.set("group", "token", "t"));
  secrets.setStorageFolder({});
}

// Without HOME and the XDG folders the stores use the password database's
// home, never a shared or relative folder.
TEST_F(StorageFolderTest, NoHomeVariablesGiveNoSharedFolder) {
  const char* names[] = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  FileManager& fm = FileManager::Default();
  const fs::path savedCaches = fm.cachesDirectory();
  for (const char* home : {static_cast<const char*>(nullptr), "relative/home", "/tmp"}) {
    SCOPED_TRACE(home ? home : "(unset)");
    for (const char* n : names) unsetenv(n);
    if (home) setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored: not absolute
    fm.setCachesDirectory({});
    UserDefaults::SetStorageFolder({});
    services::SecretStore::Default().setStorageFolder({});
    for (const fs::path& p : {fm.cachesDirectory(), UserDefaults::StorageFolder(),
                              services::SecretStore::Default().storageFolder()}) {
      if (p.empty()) continue;  // no home at all: refused
      EXPECT_TRUE(p.is_absolute()) << p;
      if (!home || std::string(home) != "/tmp") {
        EXPECT_NE(p.string().rfind(fs::temp_directory_path().string(), 0), 0u) << p;
      }
    }
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  fm.setCachesDirectory(savedCaches);
}

using BundleTest = TempFolder;

TEST_F(BundleTest, ResourcesInfoAndLanguages) {
  Bundle bundle;
  bundle.setResourceFolder(root_);
  Write(root_ / "manifest.json", "{}");
  Write(root_ / "info.json", R"({"ShortVersionString": "1.2.3", "Version": "45"})");
  EXPECT_EQ(bundle.pathForResource("manifest", "json"), root_ / "manifest.json");
  EXPECT_FALSE(bundle.pathForResource("main", "jsbundle"));
  EXPECT_FALSE(bundle.pathForResource("../etc/passwd", ""));
  EXPECT_EQ(bundle.infoValue(kInfoShortVersion).toString(), "1.2.3");
  EXPECT_TRUE(bundle.infoValue(kInfoIdentifier).isNull());
  bundle.setInfo(MakeDictionary({{std::string(kInfoIdentifier), "com.corvane"}}));
  EXPECT_EQ(bundle.infoValue(kInfoIdentifier).toString(), "com.corvane");

  UserDefaults::SetStorageFolder(root_ / "defaults");
  SetPreferredLanguagesForTesting(std::nullopt);
  UserDefaults::Standard()->set("AppleLanguages", MakeArray({"fr-CA", 5, "en"}));
  EXPECT_EQ(PreferredLanguages(), (std::vector<std::string>{"fr-CA", "en"}));
  // Fixed for the process: a later change shows at the next launch.
  UserDefaults::Standard()->set("AppleLanguages", MakeArray({"de"}));
  EXPECT_EQ(PreferredLanguages().front(), "fr-CA");
  SetPreferredLanguagesForTesting(std::nullopt);
}

}  // namespace
}  // namespace foundation
