// Drawing a long text (a pasted log of N lines) into a phone screen against
// drawing only the lines the screen shows: with lines outside the clip left
// alone and constant work per drawn piece, the cost stays near the visible
// lines' whatever N is.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text_layout.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/text_measurement.h"

namespace {

constexpr int kScreenWidth = 390, kScreenHeight = 844;
// More than the screen holds at 15 points.
constexpr int kVisibleLines = 60;

std::unique_ptr<text::TextLayout> Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  text::TextLayoutOptions options;
  options.width = kScreenWidth - 30;
  options.font = graphics::Font{"Whitney-Book", 15};
  // The process-wide measurer (Pango) also draws the glyphs.
  return std::make_unique<text::TextLayout>(text::AttributedString(s), options, ui::TextMeasurerInUse());
}

void BM_DrawLines(benchmark::State& state) {
  std::unique_ptr<text::TextLayout> layout = Lines(static_cast<int>(state.range(0)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kScreenWidth, kScreenHeight);
  cairo_t* cairo = cairo_create(surface);
  ui::Canvas canvas(cairo, 1);
  for (auto _ : state) canvas.drawText(*layout, {15, 0});
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawLines)->Arg(kVisibleLines)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string visible = "BM_DrawLines/" + std::to_string(kVisibleLines);
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_DrawLines/10000", visible, corvane::bench::AtMost(2)},
       {"BM_DrawLines/40000", "BM_DrawLines/10000", corvane::bench::AtMost(5)},
       {"BM_DrawLines/100000", visible, corvane::bench::AtMost(5)}});
}
