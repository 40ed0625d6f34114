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
// full size with libjpeg-turbo, libpng and giflib:
// - per pixel libpng or giflib decodes, rows and canvases as their costs
//   count them (a noisy GIF of four 2048 x 2048 frames 18, PNGs 4 to 13);
constexpr double kPaceNsPerPixel = 20;
// - per pixel of a JPEG's cost and per byte of coded data it reads:
//   Huffman-coded, a smooth photo takes 2 to 7 ns a cost pixel, a detailed
//   one (6.4 bits a pixel) 6 to 11; arithmetic-coded (the cost already
//   weighs its coefficients ten times) a photo's time goes with its bytes.
constexpr double kPaceNsPerJpegPixel = 6;
constexpr double kPaceNsPerHuffmanByte = 20;
constexpr double kPaceNsPerArithmeticPixel = 0.5;
constexpr double kPaceNsPerArithmeticByte = 100;

// A decode may take this many times the honest time of its work, and never
// less than the floor. Honest pictures measure at most 1.35 times the rates
// above (arithmetic-coded noise at quality 100; a 13.6 MP photo
// arithmetic-coded at 6 bits a pixel 1.2, 1.3 s), so load and cache misses
// leave them inside; a file whose values cost ten times their bytes falls
// behind at once and is stopped before its honest twin would have finished.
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
