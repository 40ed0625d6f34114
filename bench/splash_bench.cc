// The splash background of an invitation card (grey, vertical tint, radial
// fade: processBackgroundImage on a 512 x 512 picture) against one
// source-over pass of a colour over the same bitmap.
// Goal: a ratio of at most 6 and at most 10 ms per picture (it runs off main).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "chat/invites/base_invite_embed_view.h"
#include "platform/foundation/value.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/operations.h"

namespace {

constexpr int kSide = 512;

graphics::Image Picture() {
  return image::LinearGradientImage(
      kSide, kSide, 1, {0, 0}, {kSide, kSide},
      image::MakeStops({graphics::Color{0.9f, 0.2f, 0.2f, 1}, graphics::Color{0.2f, 0.7f, 0.3f, 1},
                        graphics::Color{0.2f, 0.4f, 0.9f, 1}},
                       {}));
}

void BM_ProcessSplash(benchmark::State& state) {
  // The card's own splash load goes to a loader that never answers.
  image::SetSharedImageLoader(std::make_shared<image::FakeImageLoader>());
  auto card = cvn::CVNBaseInviteEmbedView::initWithModel(
      *foundation::Value::ParseJson(R"({"splashUrl":"https://cdn.example/splash.png","backgroundColor":4281216054,)"
                                    R"("splashOpacity":0.8,"splashHasRadialGradient":true})"),
      true);
  const graphics::Image picture = Picture();
  for (auto _ : state) {
    graphics::ImagePtr out = card->processBackgroundImage(picture);
    benchmark::DoNotOptimize(out);
  }
  card.reset();
  image::SetSharedImageLoader(nullptr);
}

void BM_CompositePass(benchmark::State& state) {
  const graphics::Image picture = Picture();
  graphics::Image colour(kSide, kSide);
  colour.fill(graphics::Color{0.19f, 0.2f, 0.21f, 0.8f});
  for (auto _ : state) {
    graphics::Image out = image::CompositeSourceOver(colour, picture);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_ProcessSplash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositePass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using corvane::bench::AtMost;
  return corvane::bench::RunWithRatios(argc, argv, {{"BM_ProcessSplash", "BM_CompositePass", AtMost(6)}},
                                       [](const corvane::bench::RatioReporter& reporter) {
                                         auto us = reporter.MedianUs("BM_ProcessSplash");
                                         corvane::bench::PrintFigure("BM_ProcessSplash per 512 x 512 splash", "ms",
                                                                     us ? std::optional(*us / 1000) : std::nullopt,
                                                                     AtMost(10));
                                       });
}
