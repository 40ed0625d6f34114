#include "chat/host/responder.h"

#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"

namespace cvn {

namespace {

// Shared by every lookup; main thread only, so never contended.
std::weak_ptr<ui::Responder>& Slot() {
  static auto* slot = new std::weak_ptr<ui::Responder>;
  return *slot;
}

}  // namespace

std::shared_ptr<ui::Responder> currentFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  Slot().reset();
  ui::Application::Shared().sendAction([](ui::Responder& responder) { findFirstResponder(responder); });
  return Slot().lock();
}

void findFirstResponder(ui::Responder& responder) {
  UI_CHECK_MAIN_THREAD();
  Slot() = responder.weak_from_this();
}

}  // namespace cvn
