/*
 * Builds a message's reaction row. configure sets up a wrapping row layout and copies only "id"
 * and "dark" from the context into one dictionary, which every pill shares. It then adds one pill
 * per dictionary entry of the reactions array and appends the add pill when the context allows it.
 */
#include "chat/reactions/reactions_view.h"

#include "chat/reactions/reaction_view.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNReactionsView> CVNReactionsView::initWithReactions(const foundation::Value& reactions,
                                                                      const foundation::Value& context) {
  auto view = ui::Make<CVNReactionsView>();
  view->configure(reactions, context);
  return view;
}

void CVNReactionsView::configure(const foundation::Value& reactions, const foundation::Value& context) {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setWrap(flex::Wrap::kWrap);
  });
  // Only what the pills need; a missing key stays missing.
  auto pillContext = std::make_shared<foundation::Dictionary>();
  // A context that is not a dictionary gives an empty pill context, so the pills carry no id and
  // post nothing when tapped.
  for (const char* key : {"id", "dark"}) {
    if (const foundation::Value* value = context.isDictionary() ? context.dictionary()->find(key) : nullptr) {
      pillContext->set(key, *value);
    }
  }
  const foundation::Value pill(pillContext);
  // A reactions value that is not an array adds no pills; entries that are not dictionaries are
  // skipped, and the rest keep their order.
  if (const foundation::Array* items = reactions.array()) {
    for (const foundation::Value& reaction : *items) {
      if (reaction.isDictionary()) addSubview(CVNReactionView::initWithReaction(reaction, pill));
    }
  }
  // The add pill always comes last, after every reaction pill.
  if (context["canAddNewReactions"].toBool()) addSubview(CVNReactionView::initWithNewReaction(pill));
}

}  // namespace cvn
