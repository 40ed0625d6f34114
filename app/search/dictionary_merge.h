#pragma once

#include "platform/foundation/value.h"

namespace cvn {

// Deep merge of `incoming` (a dictionary) into `target`: an absent or empty
// target gives `incoming` itself, an empty `incoming` gives `target`;
// otherwise a new dictionary with the target's keys in their order, each key
// of `incoming` set over them (dictionaries on both sides merge recursively,
// anything else, null included, replaces). Neither argument is changed.
foundation::Value mergedInto(const foundation::Value& incoming, const foundation::Value& target);

}  // namespace cvn
