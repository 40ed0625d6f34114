#pragma once

#include <memory>

#include "platform/ui/responder.h"

namespace cvn {

// The key window's first responder, found the way the platform delivers a
// nil-targeted action: the action runs on whoever holds the focus and leaves
// it in a process-wide weak slot. Null when nobody took it. Main thread.
std::shared_ptr<ui::Responder> currentFirstResponder();

// The action sent by currentFirstResponder: `responder` goes into the slot.
// Main thread.
void findFirstResponder(ui::Responder& responder);

}  // namespace cvn
