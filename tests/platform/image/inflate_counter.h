#pragma once

#include <cstddef>

namespace image::testing {

// Bytes zlib's inflate has put out on this thread, over every stream: the
// test program wraps inflate (libpng calls it through the dynamic linker),
// so a decode's inflating is counted, not timed.
size_t InflatedOnThisThread();

}  // namespace image::testing
