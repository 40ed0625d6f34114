/*
 * Records each impact as its generator's style and whether prepare() had been called on it. The
 * records live in one process-wide list shared by all generators, up to a fixed limit. The static
 * Recorded and ClearRecorded read and empty that list.
 */
#include "platform/ui/impact_feedback.h"

#include "platform/ui/main_thread.h"

namespace ui {

namespace {

// Main thread only. Bounded so a long session does not grow it for ever.
constexpr size_t kRecordLimit = 1024;

std::vector<ImpactFeedbackGenerator::Impact>& Records() {
  // Allocated once and never freed, so it stays usable at any point of shutdown.
  static auto* records = new std::vector<ImpactFeedbackGenerator::Impact>;
  return *records;
}

}  // namespace

ImpactFeedbackGenerator::ImpactFeedbackGenerator(Style style) : style_(style) {
  UI_CHECK_MAIN_THREAD();
}

void ImpactFeedbackGenerator::prepare() {
  UI_CHECK_MAIN_THREAD();
  prepared_ = true;
}

void ImpactFeedbackGenerator::impactOccurred() {
  UI_CHECK_MAIN_THREAD();
  auto& records = Records();
  // At the limit, the oldest record is dropped before the new one is added.
  if (records.size() >= kRecordLimit) records.erase(records.begin());
  records.push_back({style_, prepared_});
}

std::vector<ImpactFeedbackGenerator::Impact> ImpactFeedbackGenerator::Recorded() {
  UI_CHECK_MAIN_THREAD();
  // Returns a copy, so callers keep a snapshot while later impacts go on being recorded.
  return Records();
}

void ImpactFeedbackGenerator::ClearRecorded() {
  UI_CHECK_MAIN_THREAD();
  Records().clear();
}

}  // namespace ui
