/*
 * Sends a script view's direct events through its bridge. The constructor freezes the bridge, the
 * tag and the name in one shared immutable state, so copies of an event are cheap and may be
 * called from any thread. Each call resolves the bridge's script sink, adds the tag as "target"
 * and dispatches the event.
 */
#include "platform/ui/script/direct_event.h"

#include "platform/foundation/log.h"

namespace ui {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

DirectEvent::DirectEvent(std::weak_ptr<bridge::Bridge> bridge, int64_t tag, std::string name)
    : state_(std::make_shared<const State>(State{std::move(bridge), tag, std::move(name)})) {}

const std::string& DirectEvent::name() const {
  // An event with no state returns this static string, so the reference stays valid.
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

void DirectEvent::operator()(Value body) const {
  if (!state_) return;
  auto bridge = state_->bridge.lock();
  std::shared_ptr<bridge::ScriptSink> sink = bridge && bridge->isValid() ? bridge->scriptSink() : nullptr;
  if (!sink) {
    // This log is one static shared by every event, so drops from all views report through the
    // same log.
    static foundation::RepeatedLog dropped;
    dropped.log(LogLevel::kInfo, "view event \"" + state_->name + "\" after invalidation; dropped");
    return;
  }
  // The body may be shared with the sender: the target goes into a copy.
  Value event = body.isDictionary() ? body.deepCopy() : Value::NewDictionary();
  // Any "target" key the caller put in the body is overwritten with the tag.
  event.dictionary()->set("target", state_->tag);
  sink->dispatchViewEvent(state_->tag, state_->name, std::move(event));
}

}  // namespace ui
