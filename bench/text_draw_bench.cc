// Drawing a long text (a pasted log of N lines) into a phone screen against
// drawing only the lines the screen shows: with lines outside the clip left
// alone and constant work per drawn piece, the cost stays near the visible
// lines' whatever N is. Then hostile lines (widthless direction runs, a
// pile of one combining mark, piles cut by invisible characters) against
// the same lines without what makes them costly.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <memory>
#include <string>

#include "bench/hostile_text.h"
#include "bench/ratio_reporter.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text_layout.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/text_measurement.h"

namespace {

constexpr int kScreenWidth = 390, kScreenHeight = 844;
const graphics::Rect kScreen(0, 0, kScreenWidth, kScreenHeight);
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
  for (auto _ : state) canvas.drawText(*layout, {15, 0}, kScreen);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawLines)->Arg(kVisibleLines)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void Draw(benchmark::State& state, const text::AttributedString& s) {
  text::TextLayoutOptions options;
  options.width = kScreenWidth - 30;
  text::TextLayout layout(s, options, ui::TextMeasurerInUse());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kScreenWidth, kScreenHeight);
  cairo_t* cairo = cairo_create(surface);
  ui::Canvas canvas(cairo, 1);
  for (auto _ : state) canvas.drawText(layout, {15, 0}, kScreen);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
}

// Args: split (0 controls, 1 bold), reorders (0 or 1).
void BM_DrawDirectionRuns(benchmark::State& state) {
  Draw(state, corvane::bench::DirectionRunLine(
                  20000, state.range(0) ? corvane::bench::RunSplit::kBold : corvane::bench::RunSplit::kControls,
                  state.range(1) != 0));
}
BENCHMARK(BM_DrawDirectionRuns)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Arg: the pile (corvane::bench::Pile: 0 plain letters, wrapped, so the
// screen shows a few lines of them; 1 one mark; 2-4 30 marks cut by U+00AD,
// U+200B, U+200C), 1,000 times over.
void BM_DrawMarks(benchmark::State& state) {
  Draw(state, corvane::bench::MarkPile(31000, static_cast<corvane::bench::Pile>(state.range(0))));
}
BENCHMARK(BM_DrawMarks)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string visible = "BM_DrawLines/" + std::to_string(kVisibleLines);
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_DrawLines/10000", visible, corvane::bench::AtMost(2)},
       {"BM_DrawLines/40000", "BM_DrawLines/10000", corvane::bench::AtMost(5)},
       {"BM_DrawLines/100000", visible, corvane::bench::AtMost(5)},
       {"BM_DrawDirectionRuns/0/1", "BM_DrawDirectionRuns/0/0", corvane::bench::AtMost(2)},
       {"BM_DrawDirectionRuns/1/1", "BM_DrawDirectionRuns/1/0", corvane::bench::AtMost(2)},
       {"BM_DrawMarks/1", "BM_DrawMarks/0", corvane::bench::AtMost(2)},
       {"BM_DrawMarks/2", "BM_DrawMarks/0", corvane::bench::AtMost(2)},
       {"BM_DrawMarks/3", "BM_DrawMarks/0", corvane::bench::AtMost(2)},
       {"BM_DrawMarks/4", "BM_DrawMarks/0", corvane::bench::AtMost(2)}});
}
