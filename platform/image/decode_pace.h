#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The pace a decode is held to. A decode's cost (codec.h) is read from its
// headers, but some work hides in the values themselves (an arithmetic-coded
// coefficient of +-16385 takes libjpeg ten times the binary decisions of an
// ordinary one, in the same bytes), so what a decode spends is measured as
// it runs: the CPU time of the decoding thread, which the input cannot
// disguise and a loaded machine barely stretches, against what honest
// pictures take for the work done so far. One past that by far is stopped
// and refused, so no picture holds a decode lane long past its cost.
namespace image {

// Reads the CPU time of the thread decoding; tests give their own.
using CpuClock = std::function<std::chrono::nanoseconds()>;

// What honest pictures take here, in CPU nanoseconds, measured fitted and at
// full size with libjpeg-turbo, libpng and giflib (each a little above the
// slowest honest picture of its kind measured):
// - per pixel libpng or giflib decodes, the rows and canvases a cost counts
//   (a noisy 2048 x 2048 GIF of four frames 18, a PNG 7 to 13);
constexpr double kPaceNsPerPixel = 20;
// - per pixel of a JPEG's cost and per byte of its coded data, Huffman (a
//   photo of 6.4 bits a pixel 5.7 to 10, a smooth one 2 to 7, per cost
//   pixel) and arithmetic (the cost already weighs its coefficients ten
//   times; the time of such a photo goes with its bytes, about 120 ns each).
constexpr double kPaceNsPerJpegPixel = 6;
constexpr double kPaceNsPerHuffmanByte = 20;
constexpr double kPaceNsPerArithmeticPixel = 0.5;
constexpr double kPaceNsPerArithmeticByte = 100;

// A decode may take this many times its honest time, and never less than
// the floor: honest pictures measure at most 1.2 times the rates above (a
// photo arithmetic-coded at 6 bits a pixel), so load and cache misses leave
// them well inside, while a file whose values cost ten times their bytes is
// stopped at about two and a half times its honest twin.
constexpr double kPaceSlack = 2.5;
constexpr std::chrono::nanoseconds kPaceFloor = std::chrono::milliseconds(250);

class DecodePace {
 public:
  // The decode starts now. `clock` null: the calling thread's CPU time.
  // The clock is read at every `stride`-th check.
  DecodePace(const CpuClock& clock, int stride);

  // True once the time since the start has passed what `honestNs` (the
  // honest time of the work done or begun so far) allows.
  bool over(double honestNs);

  // The honest time given at the last check that read the clock.
  std::chrono::nanoseconds honest() const { return honest_; }

 private:
  std::chrono::nanoseconds now() const;

  const CpuClock clock_;
  const int stride_;
  const std::chrono::nanoseconds start_;
  int calls_ = 0;
  std::chrono::nanoseconds honest_{0};
};

}  // namespace image
