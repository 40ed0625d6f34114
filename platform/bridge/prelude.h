#pragma once

namespace bridge {

// Our script prelude: NativeModules, event subscription, AppRegistry and the
// UIManager calls, over the native functions the runtime installs.
extern const char kPrelude[];

}  // namespace bridge
