// Decoding a chat thumbnail: a 1024 x 1024 PNG decoded and downsized to
// 128 x 128 (the loader's work for a still image), against libpng decoding
// the same file alone.
#include <png.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/image/codec.h"

namespace {

constexpr int kSide = 1024;

// A photo-like picture: smooth shading with grain, so the file is neither
// trivially small nor noise.
const std::string& PhotoPng() {
  static const std::string data = [] {
    graphics::Image image(kSide, kSide);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = image.row(y);
      for (int x = 0; x < kSide; ++x) {
        auto channel = [&](int v) {
          return uint8_t(std::clamp(v + grain(random), 0, 255));
        };
        row[x * 4 + 0] = channel(x * 255 / kSide);
        row[x * 4 + 1] = channel(y * 255 / kSide);
        row[x * 4 + 2] = channel(((x + y) / 2) * 255 / kSide);
        row[x * 4 + 3] = 255;
      }
    }
    image.setHasAlpha(false);
    return image::EncodePng(image).value_or("");
  }();
  return data;
}

void BM_PngDecode(benchmark::State& state) {
  const std::string& data = PhotoPng();
  std::vector<uint8_t> pixels(size_t(kSide) * kSide * 4);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, data.data(), data.size());
    image.format = PNG_FORMAT_RGBA;
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_DecodeDownsize(benchmark::State& state) {
  const std::string& data = PhotoPng();
  image::DecodeOptions options;
  options.targetPixels = {128, 128};
  for (auto _ : state) {
    graphics::ImagePtr image = image::DecodeImage(data, options, nullptr);
    if (!image || image->pixelWidth() != 128)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_DecodeDownsize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::RunWithRatios(argc, argv,
                                       {{"BM_DecodeDownsize", "BM_PngDecode", corvane::bench::AtMost(1.5)}});
}
