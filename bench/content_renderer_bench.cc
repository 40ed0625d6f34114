// Rendering message content (mixed inline nodes; a spoiler-heavy message)
// against appending the same texts and attribute sets to a string directly.
// Goal: at most 2 us per inline node and a ratio of at most 3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "chat/host/chat.h"
#include "platform/foundation/value.h"
#include "platform/text/attributed_string.h"

namespace {

using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// A leaf inline node: a type and its literal text.
Value TextNode(const char* s) { return MakeDictionary({{"type", "text"}, {"content", s}}); }

// One of six inline kinds, in turn.
Value InlineNode(int i) {
  // Kinds cycle with the node index: i = 7 gives 7 % 6 = 1, a strong node wrapping bold text.
  switch (i % 6) {
    case 0: return TextNode("hello there ");
    case 1: return MakeDictionary({{"type", "strong"}, {"content", MakeArray({TextNode("bold ")})}});
    case 2:
      return MakeDictionary({{"type", "link"},
                             {"target", "https://a.example/p"},
                             {"content", MakeArray({TextNode("a link ")})}});
    case 3:
      return MakeDictionary({{"type", "mention"}, {"userId", "42"}, {"content", MakeArray({TextNode("@bob ")})}});
    case 4: return MakeDictionary({{"type", "emoji"}, {"surrogate", "\xF0\x9F\x98\x80"}, {"content", ":grin:"}});
    default: return MakeDictionary({{"type", "inlineCode"}, {"content", "x + y"}});
  }
}

Value Message(int nodes, bool spoilers) {
  Value content = Value::NewArray();
  for (int i = 0; i < nodes; ++i) {
    Value node = InlineNode(i);
    // With spoilers on, every even-indexed node is wrapped in a spoiler. For 100 nodes, 50 are
    // wrapped and 50 are bare, and the item count stays 100.
    if (spoilers && i % 2 == 0) node = MakeDictionary({{"type", "spoiler"}, {"content", MakeArray({node})}});
    content.array()->push_back(node);
  }
  return content;
}

cvn::ContentOptions Options() {
  cvn::ContentOptions options;
  options.linkColor = graphics::Color{0, 0.69f, 0.96f, 1};
  return options;
}

void BM_RenderNodes(benchmark::State& state) {
  // range(0) is the node count and range(1) the spoiler flag, matching the Args pairs below.
  const Value content = Message(static_cast<int>(state.range(0)), state.range(1) != 0);
  const cvn::ContentOptions options = Options();
  for (auto _ : state) {
    text::AttributedString s = cvn::CVNChat::attributedStringWithContent(content, options);
    benchmark::DoNotOptimize(s);
  }
  // Items are counted per top-level node, so time per item reads as the cost per inline node.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The runs the renderer makes, appended one by one.
void BM_AppendRuns(benchmark::State& state) {
  // Rendered once, outside the timed loop. Its runs of text and attributes become the baseline's
  // input, so both benchmarks build the same string.
  const text::AttributedString rendered =
      cvn::CVNChat::attributedStringWithContent(Message(static_cast<int>(state.range(0)), state.range(1) != 0), Options());
  std::vector<std::pair<std::string, text::Attributes>> runs;
  for (const text::AttributeRun& run : rendered.runs(rendered.wholeRange())) {
    runs.emplace_back(rendered.utf8(run.range), run.attributes());
  }
  for (auto _ : state) {
    text::AttributedString s;
    // The baseline only appends; there is no node walking or attribute choosing.
    for (const auto& [text, attributes] : runs) s.append(text, attributes);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Nodes, spoilers.
#define CONTENT_ARGS Args({10, 0})->Args({100, 0})->Args({1000, 0})->Args({100, 1})
BENCHMARK(BM_RenderNodes)->CONTENT_ARGS;
BENCHMARK(BM_AppendRuns)->CONTENT_ARGS;

}  // namespace

int main(int argc, char** argv) {
  using corvane::bench::AtMost;
  // Each case name matches a benchmark's "nodes/spoilers" argument suffix, paired with the node
  // count used to divide its time.
  const std::vector<std::pair<std::string, double>> cases = {{"10/0", 10}, {"100/0", 100}, {"1000/0", 1000}, {"100/1", 100}};
  std::vector<corvane::bench::RatioPair> pairs;
  // Every render case is compared with the append case of the same arguments, bounded at a ratio
  // of 3.
  for (const auto& [args, nodes] : cases)
    pairs.push_back({"BM_RenderNodes/" + args, "BM_AppendRuns/" + args, AtMost(3)});
  return corvane::bench::RunWithRatios(argc, argv, pairs, [&](const corvane::bench::RatioReporter& reporter) {
    for (const auto& [args, nodes] : cases) {
      // A median of 150 us for 100/0 gives 1.5 us per node, within the bound of 2. A missing
      // median is passed on as empty.
      auto us = reporter.MedianUs("BM_RenderNodes/" + args);
      corvane::bench::PrintFigure("BM_RenderNodes/" + args + " per inline node", "us",
                                  us ? std::optional(*us / nodes) : std::nullopt, AtMost(2));
    }
  });
}
