#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/value.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace cvn {

// The loading screen: the "connecting" animation over a quote picked at
// random from the resource "quotes.json" ([[quote, author or null], ...])
// and its author line, stacked and centred with flexbox. Building it hides
// the status bar. Main thread only.
class CVNLoadingView : public ui::View {
 public:
  // An index below `count` (count > 0), uniformly.
  using RandomIndex = std::function<size_t(size_t count)>;

  // A new loading view, fully built (a view adds subviews only once it is
  // owned, so building is not the constructor's).
  static std::shared_ptr<CVNLoadingView> init();
  CVNLoadingView() = default;
  std::string className() const override { return "CVNLoadingView"; }

  void layoutSubviews() override;

  // {"quote", "author"} of a random entry. A missing or unreadable file
  // (logged) or one without a single [string, string or null] entry gives
  // an empty quote and a null author.
  foundation::Value getQuote() const;

  const std::shared_ptr<ui::Label>& quoteLabel() const { return quoteLabel_; }
  const std::shared_ptr<ui::Label>& authorLabel() const { return authorLabel_; }

  // nullptr restores the default (a process-wide random engine).
  static void SetRandomIndexForTesting(RandomIndex random);

 private:
  void build();

  std::shared_ptr<ui::Label> quoteLabel_;
  std::shared_ptr<ui::Label> authorLabel_;
};

}  // namespace cvn
