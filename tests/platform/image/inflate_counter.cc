#include "tests/platform/image/inflate_counter.h"

#include <dlfcn.h>
#include <zlib.h>

namespace image::testing {
namespace {
thread_local size_t inflated = 0;
}  // namespace

size_t InflatedOnThisThread() {
  return inflated;
}

}  // namespace image::testing

// Found before zlib's own by every library of the program; passes each call on.
extern "C" int inflate(z_streamp stream, int flush) {
  using Inflate = int (*)(z_streamp, int);
  static const Inflate real = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
  const uLong before = stream->total_out;
  const int result = real(stream, flush);
  image::testing::inflated += stream->total_out - before;
  return result;
}
