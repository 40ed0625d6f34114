#pragma once

namespace foundation {

// This checkout's top folder, for programs run from their build folder that
// fall back on its resources. It is defined in a small file the build
// generates, the only one whose compile names the checkout: every other file
// compiles alike in every clone, so a fresh clone hits the compile cache.
extern const char kSourceTree[];

}  // namespace foundation
