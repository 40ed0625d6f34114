/*
 * Keeps a process-wide stack of open view animations and a bounded history of finished ones.
 * Animate, Transition and BeginAnimations push a record. View setters report changes through
 * NoteAnimatedChange, which lands them in the innermost open record. Closing moves the record into
 * the history and schedules its completion on the main run loop. The Set* calls only touch the top
 * record when it is a begin/commit block, and CommitAnimations closes only such a block.
 */
#include "platform/ui/view_animation.h"

#include <cmath>
#include <deque>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view.h"

namespace ui {

namespace {

// The history keeps the newest records only, so a long-running app does not
// grow it without end.
constexpr size_t kHistoryLimit = 256;
// The duration a begin/commit block gets until SetAnimationDuration changes it.
constexpr double kDefaultBeginCommitDuration = 0.2;

// Shared state. `enabled` is copied into each record when it opens, so toggling it later leaves
// open records alone. `open` is the nesting stack, and `history` holds closed records with the
// oldest at the front.
struct AnimationState {
  bool enabled = true;
  std::vector<ViewAnimationRecord> open;  // innermost last
  std::deque<ViewAnimationRecord> history;
};

// Main thread only.
AnimationState& Animations() {
  // Allocated once and never freed, so the reference stays valid for the life of the process.
  static auto* state = new AnimationState;
  return *state;
}

// Clamps to a finite non-negative value: NaN, infinities and negatives all give 0. For example,
// -1.5 gives 0 and 0.25 stays 0.25.
double Seconds(double s) { return std::isfinite(s) && s > 0 ? s : 0; }

void Open(ViewAnimationRecord::Kind kind, double duration, double delay, uint64_t options) {
  ViewAnimationRecord record;
  record.kind = kind;
  record.duration = Seconds(duration);
  record.delay = Seconds(delay);
  record.options = options;
  // Extracts the four-bit curve field at bit 16, so an options word built with Curve(2) gives
  // curve 2.
  record.curve = static_cast<int>((options & animation_options::kCurveMask) >>
                                  animation_options::kCurveShift);
  // Close reads this flag to decide whether the completion waits for delay plus duration.
  record.enabled = Animations().enabled;
  Animations().open.push_back(std::move(record));
}

// Requires a non-empty open stack. Every caller either has just called Open or, in
// CommitAnimations, has checked OpenBeginCommit.
void Close(AnimationCompletion completion) {
  AnimationState& state = Animations();
  ViewAnimationRecord record = std::move(state.open.back());
  state.open.pop_back();
  // A disabled record completes without waiting. With delay 0.1 and duration 0.2, the completion
  // rides a one-shot 0.3 s timer.
  double total = record.enabled ? record.delay + record.duration : 0;
  state.history.push_back(std::move(record));
  // Drops the oldest record once the size passes kHistoryLimit, so at most 256 remain.
  if (state.history.size() > kHistoryLimit) state.history.pop_front();
  if (!completion) return;
  // The completion is always told true. The timer or the perform call holds its own copy of it.
  auto run = [completion = std::move(completion)] { completion(true); };
  // A zero total, from disabled animations or zero timings, still defers to the next run-loop
  // turn, so the completion never runs inside the caller's call.
  if (total > 0) {
    auto timer = foundation::Timer::Create(foundation::SecondsToDuration(total), false,
                                           [run](foundation::Timer&) { run(); });
    foundation::RunLoop::Main()->addTimer(timer, foundation::RunLoopMode::kCommon);
  } else {
    foundation::RunLoop::Main()->perform(run);
  }
}

// Returns the top record only when it is a begin/commit block. With nothing open, or with an
// Animate or Transition block nested on top, the Set* calls do nothing.
ViewAnimationRecord* OpenBeginCommit() {
  AnimationState& state = Animations();
  if (state.open.empty() || state.open.back().kind != ViewAnimationRecord::Kind::kBeginCommit) {
    return nullptr;
  }
  return &state.open.back();
}

}  // namespace

// Linear scan over the record's changes. A change whose view has expired locks to null and never
// matches.
bool ViewAnimationRecord::changed(const View& view, const std::string& property) const {
  for (const Change& c : changes) {
    if (c.property == property && c.view.lock().get() == &view) return true;
  }
  return false;
}

void Animate(double duration, double delay, uint64_t options, const std::function<void()>& animations,
             AnimationCompletion completion) {
  UI_CHECK_MAIN_THREAD();
  Open(ViewAnimationRecord::Kind::kAnimate, duration, delay, options);
  // The block runs synchronously between Open and Close, so setters called inside it record into
  // this animation.
  if (animations) animations();
  Close(std::move(completion));
}

void Animate(double duration, const std::function<void()>& animations,
             AnimationCompletion completion) {
  Animate(duration, 0, 0, animations, std::move(completion));
}

void Transition(const std::shared_ptr<View>& view, double duration, uint64_t options,
                const std::function<void()>& animations, AnimationCompletion completion) {
  UI_CHECK_MAIN_THREAD();
  Open(ViewAnimationRecord::Kind::kTransition, duration, 0, options);
  // Open has just pushed this record, so back() is it.
  Animations().open.back().transitionView = view;
  if (animations) animations();
  Close(std::move(completion));
}

void BeginAnimations() {
  UI_CHECK_MAIN_THREAD();
  Open(ViewAnimationRecord::Kind::kBeginCommit, kDefaultBeginCommitDuration, 0, 0);
}

void SetAnimationDuration(double seconds) {
  UI_CHECK_MAIN_THREAD();
  if (ViewAnimationRecord* r = OpenBeginCommit()) r->duration = Seconds(seconds);
}

void SetAnimationDelay(double seconds) {
  UI_CHECK_MAIN_THREAD();
  if (ViewAnimationRecord* r = OpenBeginCommit()) r->delay = Seconds(seconds);
}

void SetAnimationCurve(AnimationCurve curve) {
  UI_CHECK_MAIN_THREAD();
  if (ViewAnimationRecord* r = OpenBeginCommit()) {
    r->curve = static_cast<int>(curve);
    // Keeps options and curve in step: it clears the curve bits and writes the new curve, leaving
    // other fields such as the transition bits as they were.
    r->options = (r->options & ~animation_options::kCurveMask) |
                 animation_options::Curve(static_cast<int>(curve));
  }
}

void CommitAnimations() {
  UI_CHECK_MAIN_THREAD();
  if (!OpenBeginCommit()) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "CommitAnimations without a matching BeginAnimations");
    return;
  }
  // Begin/commit blocks carry no completion, so Close only records and schedules nothing.
  Close({});
}

bool AreAnimationsEnabled() {
  UI_CHECK_MAIN_THREAD();
  return Animations().enabled;
}

void SetAnimationsEnabled(bool enabled) {
  UI_CHECK_MAIN_THREAD();
  Animations().enabled = enabled;
}

std::vector<ViewAnimationRecord> RecordedViewAnimations() {
  UI_CHECK_MAIN_THREAD();
  return {Animations().history.begin(), Animations().history.end()};
}

void ClearRecordedViewAnimations() {
  UI_CHECK_MAIN_THREAD();
  Animations().history.clear();
}

namespace internal {

void NoteAnimatedChange(View& view, const char* property) {
  AnimationState& state = Animations();
  // Changes made while no animation is open are not recorded.
  if (state.open.empty()) return;
  ViewAnimationRecord& record = state.open.back();
  // Each view and property pair is noted at most once per record, in the order of its first
  // change.
  if (record.changed(view, property)) return;
  ViewAnimationRecord::Change change;
  // A view not owned by a shared_ptr fails to lock, and the change is kept with an empty view
  // pointer.
  if (auto self = view.weak_from_this().lock()) change.view = std::static_pointer_cast<View>(self);
  change.property = property;
  record.changes.push_back(std::move(change));
}

}  // namespace internal

}  // namespace ui
