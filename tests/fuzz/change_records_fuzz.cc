// The message list's updates over any records the script could send, read
// from the bytes as JSON (numbers as the script's): an array of steps, the
// first the first load, then each step in turn:
//   an array             updateRows (a batch of change records)
//   {"fast": batch}      fastUpdateRows
//   "clear"              clearRows
//   anything else        updateRows (no array: ignored)
// A first load that is a number n loads n rows of the shapes the fast path
// looks for. The list is on screen, so its cells show the rows, and after
// each step the rows are checked against a model kept here from the rules
// of a batch: inserts in order, then replaces and removes last to first,
// each at an index that is a whole number inside the list at that moment
// (an insert may name the end); a record that is not so changes nothing.
// The table agrees with the rows and never had to refuse or repair an
// update the list gave it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/list/message_list_host.h"
#include "chat/list/message_view_controller.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/image_loader.h"
#include "platform/media/looping_video_player.h"
#include "platform/services/crash_reporter.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using foundation::Value;
using Rows = std::vector<Value>;

class Host : public ui::View, public cvn::CVNMessageListHost {
 public:
  bool keyboardOpen() const override { return false; }
  bool isOrhasCurrentResponder() const override { return false; }
};

constexpr size_t kMostRows = 200;

// Row i of a first load of n: an upload being sent, a message being sent,
// a plain row, a message sent, in turn; ids "u<i>" and "n<i>".
Value MadeRow(size_t i) {
  const std::string n = std::to_string(i);
  std::string json;
  switch (i % 4) {
    case 0: json = R"({"type":6,"message":{"state":"SENDING","id":"u)" + n + R"(","progress":[{"fileId":"f"}]}})"; break;
    case 1:
      json = R"({"type":1,"message":{"type":0,"state":"SENDING","id":"n)" + n +
             R"(","content":[{"type":"text","content":"x"}],"mentioned":false}})";
      break;
    case 2: json = R"({"type":7,"n":)" + n + "}"; break;
    default: json = R"({"type":1,"message":{"type":0,"state":"SENT","id":"n)" + n + R"(","content":"y"}})"; break;
  }
  return *foundation::ReadJson(json);
}

// The record's change type, read as the list reads it (unsigned-integer
// conversion); 0 when it has none.
uint64_t ChangeType(const Value& record) { return record["changeType"].toUInt64().value_or(0); }

// The row a record may act on, or none: a whole number below `limit`.
std::optional<size_t> Index(const Value& record, size_t limit) {
  const Value& index = record["index"];
  if (!index.isNumber()) return std::nullopt;
  const double value = *index.toDouble();
  if (!(value >= 0) || value != std::floor(value) || value >= static_cast<double>(limit)) return std::nullopt;
  return static_cast<size_t>(value);
}

// A batch as the model sees it.
void Apply(const foundation::Array& batch, Rows& rows) {
  for (const Value& record : batch) {
    if (ChangeType(record) != cvn::CVNRowChangeTypeInsert) continue;
    if (auto at = Index(record, rows.size() + 1)) rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(*at), record);
  }
  for (size_t i = batch.size(); i-- > 0;) {
    const Value& record = batch[i];
    const uint64_t type = ChangeType(record);
    if (type != cvn::CVNRowChangeTypeReplace && type != cvn::CVNRowChangeTypeRemove) continue;
    auto at = Index(record, rows.size());
    if (!at) continue;
    if (type == cvn::CVNRowChangeTypeReplace) {
      rows[*at] = record;
    } else {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }
}

void CheckAgrees(cvn::CVNMessageViewController& list, const std::optional<Rows>& model) {
  const auto& rows = list.rows();
  FUZZ_CHECK(rows.has_value() == model.has_value());
  const size_t count = rows ? rows->size() : 0;
  FUZZ_CHECK(list.tableView()->numberOfRows(0) == static_cast<int64_t>(count));
  if (!rows) return;
  FUZZ_CHECK(rows->size() == model->size());
  for (size_t i = 0; i < count; ++i) FUZZ_CHECK((*rows)[i].identical((*model)[i]));
}

}  // namespace

CORVANE_FUZZ_TARGET(change_records) {
  foundation::JsonOptions json;
  json.scriptNumbers = true;
  std::optional<Value> input = foundation::ReadJson(std::string_view(reinterpret_cast<const char*>(data), size), json);
  if (!input || !input->isArray() || input->array()->empty()) return;
  const foundation::Array& steps = *input->array();

  // Everything the list touches is made per input, and what it set goes
  // back afterwards: nothing carries over to the next input.
  ui::SetTextMeasurer(std::make_shared<text::FixedMetricMeasurer>());
  // The table refuses or repairs only what the list got wrong.
  size_t tableComplaints = 0;
  foundation::SetLogSink([&tableComplaints](foundation::LogLevel, std::string_view line) {
    if (line.rfind("TableView:", 0) == 0) ++tableComplaints;
  });
  image::SetSharedImageLoader(std::make_shared<image::FakeImageLoader>());
  media::SetSharedLoopingVideoPlayerFactory(std::make_shared<media::FakeLoopingVideoPlayerFactory>());
  services::CrashReporter::SetShared(std::make_shared<services::RecordingCrashReporter>());
  {
    foundation::ScopedFakeClock clock;
    auto window = ui::Make<ui::Window>();
    window->makeKeyAndVisible();
    auto root = ui::Make<ui::ViewController>();
    window->setRootViewController(root);
    auto host = ui::Make<Host>();
    host->setTag(7);
    host->setFrame({0, 0, 390, 844});
    root->view()->addSubview(host);
    auto list = cvn::CVNMessageViewController::initWithEventDispatcher({});
    list->tableView()->setFrame(host->bounds());
    host->addSubview(list->tableView());
    root->addChild(list);

    std::optional<Rows> model;
    for (size_t s = 0; s < steps.size(); ++s) {
      const Value& step = steps[s];
      if (s == 0 && step.isNumber()) {
        Value rows = Value::NewArray();
        const size_t n = static_cast<size_t>(std::fmin(std::fmax(*step.toDouble(), 0), kMostRows));
        for (size_t i = 0; i < n; ++i) rows.array()->push_back(MadeRow(i));
        list->updateRows(rows);
        model.emplace(rows.array()->begin(), rows.array()->end());
      } else if (const Value* fast = step.dictionary() ? step.dictionary()->find("fast") : nullptr) {
        const std::optional<Rows> before = model;
        if (list->fastUpdateRows(*fast)) {
          // Only a single replace of a message or upload being sent.
          FUZZ_CHECK(model && fast->isArray() && fast->array()->size() == 1);
          const Value& record = (*fast)[size_t{0}];
          FUZZ_CHECK(ChangeType(record) == cvn::CVNRowChangeTypeReplace);
          const std::optional<size_t> at = Index(record, model->size());
          FUZZ_CHECK(at.has_value());
          const Value& current = (*model)[*at];
          const uint64_t type = current["type"].toUInt64().value_or(0);
          FUZZ_CHECK(type == cvn::CVNRowTypeMessage || type == cvn::CVNRowTypeUploadProgress);
          FUZZ_CHECK(current["message"]["state"] == Value("SENDING"));
          (*model)[*at] = record;
        }
      } else if (step == Value("clear")) {
        list->clearRows();
        model.reset();
      } else {
        list->updateRows(step);
        if (const foundation::Array* given = step.array()) {
          if (!model) {
            model.emplace(given->begin(), given->end());
          } else {
            Apply(*given, *model);
          }
        }
      }
      CheckAgrees(*list, model);
      list->tableView()->layoutIfNeeded();
      foundation::RunLoop::Main()->runPending();
      CheckAgrees(*list, model);
      FUZZ_CHECK(tableComplaints == 0);
    }
    list->clearRows();
    foundation::RunLoop::Main()->runPending();
  }
  foundation::RunLoop::Main()->runPending();
  ui::SetAnimationsEnabled(true);
  ui::ClearRecordedViewAnimations();
  services::CrashReporter::SetShared(nullptr);
  media::SetSharedLoopingVideoPlayerFactory(nullptr);
  image::SetSharedImageLoader(nullptr);
  foundation::SetLogSink(nullptr);
  ui::SetTextMeasurer(nullptr);
}
