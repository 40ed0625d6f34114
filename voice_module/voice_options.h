#pragma once

#include "native/core/transport_options.h"
#include "platform/foundation/value.h"

namespace cvn {

// The script's per-connection options dictionary as a TransportOptions
// record. Pure: it reads only the dictionary. The encoding options (with
// their audio and video groups) and the connection settings are always
// present, holding only what the keys gave; every other member only when its
// keys were present. Values of another kind read as the accessor's default
// (0, false); a key that is not a dictionary reads as an empty one.
corvane::TransportOptions TransportOptionsFromDictionary(const foundation::Value& options);

}  // namespace cvn
