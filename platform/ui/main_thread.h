#pragma once

#include <memory>
#include <utility>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

// Views, layers, controllers and recognizers live on the main thread. Every
// main-thread method opens with this check.
#define UI_CHECK_MAIN_THREAD() FOUNDATION_CHECK(::foundation::IsMainThread())

namespace ui {

// Deleter of every object made by Make: a last release on another thread
// (a background task that held a view while it worked) hands the object to
// the main queue, so destructors only ever run on main.
struct MainThreadRelease {
  template <class T>
  void operator()(T* object) const {
    if (foundation::IsMainThread()) {
      delete object;
    } else {
      foundation::Queue::Main()->async([object] { delete object; });
    }
  }
};

// Creates a view, layer, controller or recognizer (main thread only).
template <class T, class... Args>
std::shared_ptr<T> Make(Args&&... args) {
  UI_CHECK_MAIN_THREAD();
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), MainThreadRelease{});
}

}  // namespace ui
