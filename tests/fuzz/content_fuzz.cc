// The message-content renderer over any node tree the script could send,
// read from the bytes as JSON (numbers as the script's): no crash, and the
// rendered text no longer than the JSON text. Every string of the tree is
// shown at most once and costs at least its own length in the text; a node
// adds at most four characters of its own ("\n"s, an attachment) and takes
// at least 18 bytes ({"type":"newline"}).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/theme/colors.h"
#include "chat/content/content_renderer.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/image_loader.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The runs cover the text end to end, each at least one unit long.
void CheckRuns(const text::AttributedString& s) {
  size_t end = 0;
  for (const text::AttributeRun& run : s.runs(s.wholeRange())) {
    FUZZ_CHECK(run.range.location == end);
    FUZZ_CHECK(run.range.length > 0);
    end += run.range.length;
  }
  FUZZ_CHECK(end == s.length());
}

}  // namespace

CORVANE_FUZZ_TARGET(content) {
  foundation::JsonOptions json;
  json.scriptNumbers = true;
  std::optional<foundation::Value> content =
      foundation::ReadJson(std::string_view(reinterpret_cast<const char*>(data), size), json);
  if (!content) return;

  // Custom emoji start loads: they go to a loader that never answers, made
  // afresh so nothing piles up from one input to the next. The log (a line
  // per unknown node) goes nowhere.
  image::SetSharedImageLoader(std::make_shared<image::FakeImageLoader>());
  foundation::SetLogSink([](foundation::LogLevel, std::string_view) {});

  // Both themes and both settings of each option the list passes.
  cvn::ContentOptions light;
  light.linkColor = cvn::linkColor();
  cvn::ContentOptions dark;
  dark.dark = true;
  dark.mentioned = true;
  dark.animateEmoji = true;
  dark.textColor = graphics::Color::White();
  for (const cvn::ContentOptions& options : {light, dark}) {
    text::AttributedString rendered = cvn::content::attributedStringWithContent(*content, options);
    FUZZ_CHECK(rendered.length() <= size);
    CheckRuns(rendered);
  }

  foundation::RunLoop::Main()->runPending();
  foundation::SetLogSink(nullptr);
  image::SetSharedImageLoader(nullptr);
}
