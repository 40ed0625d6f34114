/*
 * Exercises the updater's file helpers: copying a folder tree into a destination, the modes the
 * copies get, reading JSON files into values, and listing changed names between two hash tables.
 * Each test gets a fresh folder under /tmp from SetUp, which TearDown removes. Files are written
 * through a helper that first creates their parent folders. A log capture member counts the
 * platform log lines each call produces, so tests can check which failures were reported.
 */
#include "app/updater/file_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/foundation/file_manager.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/scoped_umask.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using foundation::Value;

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/corvane-files-XXXXXX";
    // A fatal failure in SetUp stops the test before its body runs, so no test works without a
    // root folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when the folder is already gone or
    // cannot be fully removed.
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& path, const std::string& contents) {
    // Lets a test write a nested path such as from/icons/deep/c.png in one call; this overload
    // throws if the folders cannot be made.
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(foundation::WriteFileAtomically(path, contents, fs::perms::owner_all));
  }

  // gtest builds a new fixture for each test, so every count starts from zero.
  corvane::testing::PlatformLogCapture logs_;
  fs::path root_;
};

TEST_F(FileUtilsTest, CopiesFolderTreesAndLogsWhatFails) {
  Write(root_ / "from/a.png", "a");
  Write(root_ / "from/icons/b.png", "b");
  Write(root_ / "from/icons/deep/c.png", "c");
  // Pre-creates both a colliding file and the folder icons, so one copy hits both collision cases.
  Write(root_ / "to/nested/icons/b.png", "already here");

  // Per-item failures are logged but do not turn the overall result false.
  EXPECT_TRUE(CVNFileUtils::copyFilesAtPath(root_ / "from", root_ / "to/nested"));
  EXPECT_EQ(foundation::ReadFile(root_ / "to/nested/a.png"), "a");
  EXPECT_EQ(foundation::ReadFile(root_ / "to/nested/icons/deep/c.png"), "c");
  // An existing file is kept and the failed copy logged; an existing folder
  // is logged and still descended into.
  EXPECT_EQ(foundation::ReadFile(root_ / "to/nested/icons/b.png"), "already here");
  EXPECT_EQ(logs_.Count("Failed to copy item at path: " + (root_ / "from/icons/b.png").string() +
                        ". Error: "),
            1u);
  EXPECT_EQ(logs_.Count("Failed to create directory at path: " +
                        (root_ / "to/nested/icons").string() + ". Error: "),
            1u);

  // A missing source is the one shown case where nothing is copied and false comes back.
  EXPECT_FALSE(CVNFileUtils::copyFilesAtPath(root_ / "missing", root_ / "to"));
  EXPECT_EQ(logs_.Count("No files at path: " + (root_ / "missing").string()), 1u);
  Write(root_ / "file", "x");
  // The destination's parent is a regular file, so creating the root folder fails.
  EXPECT_FALSE(CVNFileUtils::copyFilesAtPath(root_ / "from", root_ / "file/sub"));
  EXPECT_EQ(logs_.Count("Failed to create root directory at path: " +
                        (root_ / "file/sub").string() + ". Error: "),
            1u);

  std::string error;
  // This single-file copy reports its failure through the out-parameter string.
  EXPECT_FALSE(CVNFileUtils::copyFileFromPath(root_ / "none", root_ / "to", &error));
  EXPECT_FALSE(error.empty());
}

// Whatever the umask and the source's modes, a copy is the user's alone:
// folders 0700, files 0600.
TEST_F(FileUtilsTest, CopiesAreTheUsersOwnWhateverTheUmask) {
  Write(root_ / "from/a.png", "a");
  Write(root_ / "from/icons/b.png", "b");
  // The sources get group-writable modes, which a copy that carried modes over would keep.
  fs::permissions(root_ / "from/a.png", fs::perms(0664));
  fs::permissions(root_ / "from/icons", fs::perms(0775));
  for (mode_t mask : {mode_t{002}, mode_t{000}}) {
    SCOPED_TRACE(mask);
    // Each mask gets its own destination, e.g. to-2/nested for mask 002 and to-0/nested for 000.
    const fs::path to = root_ / ("to-" + std::to_string(mask)) / "nested";
    {
      // The umask is restored when this block ends, before any mode is checked.
      corvane::testing::ScopedUmask umask(mask);
      ASSERT_TRUE(CVNFileUtils::copyFilesAtPath(root_ / "from", to));
    }
    EXPECT_EQ(foundation::ReadFile(to / "icons/b.png"), "b");
    // The missing ancestor made for the destination is checked as well as the copied tree.
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, int>>{
             {to.parent_path(), 0700}, {to, 0700}, {to / "icons", 0700},
             {to / "a.png", 0600}, {to / "icons/b.png", 0600}}) {
      EXPECT_EQ(static_cast<int>(fs::status(path).permissions()), mode) << path;
    }
  }
}

TEST_F(FileUtilsTest, ReadsJsonFiles) {
  Write(root_ / "ok.json", R"({"hashes": {"a": "1"}})");
  Write(root_ / "bad.json", "<html>");
  EXPECT_EQ(CVNFileUtils::getDictionaryFromJSONDataAtPath(root_ / "ok.json")["hashes"]["a"],
            Value("1"));
  // Unparseable content gives a null value without an "Error reading file" log; only the missing
  // file below logs one.
  EXPECT_TRUE(CVNFileUtils::getDictionaryFromJSONDataAtPath(root_ / "bad.json").isNull());
  EXPECT_EQ(logs_.Count("Error reading file: "), 0u);
  EXPECT_TRUE(CVNFileUtils::getDictionaryFromJSONDataAtPath(root_ / "none.json").isNull());
  EXPECT_EQ(logs_.Count("Error reading file: "), 1u);
}

TEST_F(FileUtilsTest, ComparesHashTablesByNewNames) {
  // Every case string, including "null", is valid JSON, so the parse result is dereferenced
  // directly.
  auto json = [](const char* text) { return *Value::ParseJson(text); };
  const struct {
    const char* oldHashes;
    const char* newHashes;
    std::vector<std::string> changed;
  } cases[] = {
      {R"({"a": "1", "b": "2"})", R"({"a": "1", "b": "3", "c": "4"})", {"b", "c"}},
      {R"({"a": "1", "gone": "2"})", R"({"a": "1"})", {}},
      {"null", R"({"a": "1", "b": "2"})", {"a", "b"}},
      {R"({"a": "1"})", "null", {}},
      // Opaque strings: no case folding, no trimming.
      {R"({"a": "ABC"})", R"({"a": "abc "})", {"a"}},
  };
  // Expected names are those in the new table whose hash is absent from or differs in the old one,
  // in that order. Names only in the old table are never listed, a null old table lists every new
  // name, and a null new table lists none.
  for (const auto& c : cases) {
    EXPECT_EQ(CVNFileUtils::compareJSONData(json(c.oldHashes), json(c.newHashes)), c.changed)
        << c.oldHashes << " -> " << c.newHashes;
  }
}

}  // namespace
}  // namespace cvn
