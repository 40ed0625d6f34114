// Laying out a chat message against measuring its runs alone (fixed
// metrics, so the layout's own work shows), and the Pango measurer's run
// cache against measuring afresh. Hostile texts (a line of widthless
// direction runs, a pile of one combining mark, piles cut by invisible
// characters) against the same texts without what makes them costly, with
// Pango.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/hostile_text.h"
#include "bench/ratio_reporter.h"
#include "platform/text/attributed_string.h"
#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/text/text_layout.h"
#include "platform/text/utf16.h"

namespace {

using text::AttributedString;
using text::Attributes;

// Twelve runs in four fonts and three colours; three lines at 15 points
// within 240 points.
std::vector<std::pair<std::string, Attributes>> MessageRuns() {
  const char* words[] = {"Hey, ", "did you ", "see the ", "new build? ", "It fixes ", "the crash ",
                         "on start ", "and the ", "\xF0\x9F\x98\x80 ", "emoji ", "picker ", "lag!"};
  const char* fonts[] = {"Whitney-Book", "Whitney-Bold", "Whitney-BookItalic", "Courier"};
  const graphics::Color colors[] = {graphics::Color::Black(), graphics::Color::White(),
                                    graphics::Color{0, 0.69f, 0.96f, 1}};
  std::vector<std::pair<std::string, Attributes>> runs;
  for (int i = 0; i < 12; ++i) {
    Attributes a;
    a.font = graphics::Font{fonts[i % 4], 15};
    a.foregroundColor = colors[i % 3];
    runs.emplace_back(words[i], a);
  }
  return runs;
}

AttributedString Message() {
  AttributedString s;
  for (const auto& [t, a] : MessageRuns()) s.append(t, a);
  return s;
}

text::TextLayoutOptions Options() {
  text::TextLayoutOptions options;
  options.width = 240;
  return options;
}

std::vector<std::pair<std::u16string, graphics::Font>> Runs() {
  std::vector<std::pair<std::u16string, graphics::Font>> runs;
  for (const auto& [t, a] : MessageRuns()) runs.emplace_back(text::ToUtf16(t), *a.font);
  return runs;
}

void BM_MeasureRuns(benchmark::State& state) {
  text::FixedMetricMeasurer measurer;
  auto runs = Runs();
  for (auto _ : state) {
    for (const auto& [t, font] : runs) {
      benchmark::DoNotOptimize(measurer.advances(t, font));
      benchmark::DoNotOptimize(measurer.metrics(font));
    }
  }
}
BENCHMARK(BM_MeasureRuns);

void BM_LayoutMessage(benchmark::State& state) {
  text::FixedMetricMeasurer measurer;
  // Shared, as a label shares its text with its layouts.
  auto message = std::make_shared<const AttributedString>(Message());
  text::TextLayoutOptions options = Options();
  if (text::TextLayout(message, options, measurer).lines().size() != 3) {
    state.SkipWithError("the message is not three lines");
    return;
  }
  for (auto _ : state) {
    text::TextLayout layout(message, options, measurer);
    benchmark::DoNotOptimize(layout.usedSize());
  }
}
BENCHMARK(BM_LayoutMessage);

std::unique_ptr<text::PangoMeasurer> MakePango(benchmark::State& state) {
  std::string error;
  std::optional<text::FaceTable> table = text::FaceTable::LoadDefault(&error);
  std::unique_ptr<text::PangoMeasurer> measurer;
  if (table) measurer = text::PangoMeasurer::Create(*table, &error);
  if (!measurer) state.SkipWithError(error.c_str());
  return measurer;
}

void MeasureMessage(text::PangoMeasurer& measurer,
                    const std::vector<std::pair<std::u16string, graphics::Font>>& runs) {
  for (const auto& [t, font] : runs) benchmark::DoNotOptimize(measurer.advances(t, font));
}

void BM_PangoFirst(benchmark::State& state) {
  auto measurer = MakePango(state);
  if (!measurer) return;
  auto runs = Runs();
  for (auto _ : state) {
    measurer->clearCache();
    MeasureMessage(*measurer, runs);
  }
}
BENCHMARK(BM_PangoFirst);

void BM_PangoCached(benchmark::State& state) {
  auto measurer = MakePango(state);
  if (!measurer) return;
  auto runs = Runs();
  MeasureMessage(*measurer, runs);
  for (auto _ : state) MeasureMessage(*measurer, runs);
}
BENCHMARK(BM_PangoCached);

constexpr int kDirectionRuns = 20000;
// A letter with 30 marks and an invisible character, 1,000 times over.
constexpr int kMarks = 31000;

// Args: split (0 controls, 1 bold), reorders (0 or 1). The measurer's run
// cache stays: both lines repeat the same few pieces.
void BM_LayoutDirectionRuns(benchmark::State& state) {
  auto measurer = MakePango(state);
  if (!measurer) return;
  auto line = std::make_shared<const AttributedString>(corvane::bench::DirectionRunLine(
      kDirectionRuns, state.range(0) ? corvane::bench::RunSplit::kBold : corvane::bench::RunSplit::kControls,
      state.range(1) != 0));
  text::TextLayoutOptions options = Options();
  for (auto _ : state) {
    text::TextLayout layout(line, options, *measurer);
    benchmark::DoNotOptimize(layout.usedSize());
  }
}
BENCHMARK(BM_LayoutDirectionRuns)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Arg: the pile (corvane::bench::Pile: 0 plain letters, 1 one mark, 2-4 cut
// by U+00AD, U+200B, U+200C); measured afresh each time.
void BM_LayoutMarks(benchmark::State& state) {
  auto measurer = MakePango(state);
  if (!measurer) return;
  auto text = std::make_shared<const AttributedString>(
      corvane::bench::MarkPile(kMarks, static_cast<corvane::bench::Pile>(state.range(0))));
  text::TextLayoutOptions options = Options();
  for (auto _ : state) {
    measurer->clearCache();
    text::TextLayout layout(text, options, *measurer);
    benchmark::DoNotOptimize(layout.usedSize());
  }
}
BENCHMARK(BM_LayoutMarks)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::RunWithRatios(
      argc, argv, {{"BM_LayoutMessage", "BM_MeasureRuns", corvane::bench::AtMost(3)},
                  {"BM_PangoCached", "BM_PangoFirst", corvane::bench::AtMost(0.1)},
                  {"BM_LayoutDirectionRuns/0/1", "BM_LayoutDirectionRuns/0/0", corvane::bench::AtMost(2)},
                  {"BM_LayoutDirectionRuns/1/1", "BM_LayoutDirectionRuns/1/0", corvane::bench::AtMost(2)},
                  {"BM_LayoutMarks/1", "BM_LayoutMarks/0", corvane::bench::AtMost(2)},
                  {"BM_LayoutMarks/2", "BM_LayoutMarks/0", corvane::bench::AtMost(2)},
                  {"BM_LayoutMarks/3", "BM_LayoutMarks/0", corvane::bench::AtMost(2)},
                  {"BM_LayoutMarks/4", "BM_LayoutMarks/0", corvane::bench::AtMost(2)}});
}
