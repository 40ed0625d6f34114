#pragma once

// Paths of this checkout and this build for the tests that need them,
// force-included into those files (tests/CMakeLists.txt). The strings are
// defined in a small generated file: a test file whose flags named the
// checkout would miss the compile cache in every fresh clone. (Not inside
// namespace corvane: a test there naming gtest's `testing::` would find
// corvane::testing first.)
namespace corvane_build_paths {

extern const char kSourceResources[];
extern const char kVoiceScriptDir[];
extern const char kFuzzDir[];
extern const char kHostProgram[];
extern const char kDemoProgram[];
extern const char kUpdateCheckProgram[];

}  // namespace corvane_build_paths

#define CORVANE_SOURCE_RESOURCES ::corvane_build_paths::kSourceResources
#define CORVANE_VOICE_SCRIPT_DIR ::corvane_build_paths::kVoiceScriptDir
#define CORVANE_FUZZ_DIR ::corvane_build_paths::kFuzzDir
#define CORVANE_HOST_PROGRAM ::corvane_build_paths::kHostProgram
#define CORVANE_DEMO_PROGRAM ::corvane_build_paths::kDemoProgram
#define CORVANE_UPDATE_CHECK_PROGRAM ::corvane_build_paths::kUpdateCheckProgram
