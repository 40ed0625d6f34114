/*
 * Deep-merges one dictionary value into another without changing either, copying the target's
 * entries first so their order holds. Example: merging {a:{x:1},b:2} into {a:{y:3}} gives
 * {a:{y:3,x:1},b:2}.
 */
#include "app/search/dictionary_merge.h"

namespace cvn {

using foundation::Value;

Value mergedInto(const Value& incoming, const Value& target) {
  const foundation::Dictionary* into = target.dictionary();
  if (!into || into->empty()) return incoming;
  const foundation::Dictionary* from = incoming.dictionary();
  if (!from || from->empty()) return target;
  Value merged = Value::NewDictionary();
  foundation::Dictionary& out = *merged.dictionary();
  for (const auto& [key, value] : *into) out.set(key, value);
  for (const auto& [key, value] : *from) {
    const Value* old = into->find(key);
    if (old && old->isDictionary() && value.isDictionary()) {
      out.set(key, mergedInto(value, *old));
    } else {
      out.set(key, value);
    }
  }
  return merged;
}

}  // namespace cvn
