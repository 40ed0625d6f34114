#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"
#include "platform/ui/view.h"

namespace cvn {

// A message's reactions: a wrapping row of pills in array order, then the
// add pill when the context's "canAddNewReactions" is true. Each pill gets
// only the context's "id" and "dark". Built once; main thread.
class CVNReactionsView : public ui::View {
 public:
  std::string className() const override { return "CVNReactionsView"; }

  static std::shared_ptr<CVNReactionsView> initWithReactions(const foundation::Value& reactions,
                                                             const foundation::Value& context);

 private:
  void configure(const foundation::Value& reactions, const foundation::Value& context);
};

}  // namespace cvn
