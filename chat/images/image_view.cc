/*
 * Loads remote pictures into image views, keeping per-view load state in a main-thread table keyed
 * by view address. Each cvn_setImageFromURL call cancels the view's previous load and stores a
 * fresh process-wide token, so completions of earlier loads find a different token and change
 * nothing. Finished pictures are applied on main by Apply; URLWithString filters text to URL
 * syntax before anything reaches the loader.
 */
#include "chat/images/image_view.h"

#include <atomic>
#include <unordered_map>

#include "chat/images/cvn_image.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/animated_image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"

namespace cvn {
namespace {

// What a view remembers of its loads (main thread only). Views have no
// storage of their own for this, so a table keyed by address holds it; the
// weak pointer tells a live view from a dead one at the same address.
struct LoadState {
  std::weak_ptr<ui::View> view;
  std::optional<std::string> url;
  image::CancelImageLoad cancel;
  uint64_t token = 0;
};

class LoadStates {
 public:
  LoadState& of(ui::ImageView& view) {
    LoadState& state = states_[&view];
    std::shared_ptr<ui::View> shared = view.shared();
    // A different or dead view at a reused address starts from empty state, so it never inherits
    // an old URL, cancel or token.
    if (state.view.lock() != shared) state = LoadState{shared, std::nullopt, nullptr, 0};
    // Pruning erases only expired entries; the entry just fetched belongs to a live view, so the
    // returned reference stays valid.
    pruneIfLarge();
    return state;
  }
  const LoadState* find(const ui::ImageView* view) const {
    auto it = states_.find(view);
    return it == states_.end() ? nullptr : &it->second;
  }

 private:
  void pruneIfLarge() {
    if (states_.size() < pruneAt_) return;
    std::erase_if(states_, [](const auto& entry) { return entry.second.view.expired(); });
    // The next prune waits until the table doubles, but never below 64 entries: 100 survivors set
    // it to 200, 10 set it to 64.
    pruneAt_ = std::max<size_t>(64, states_.size() * 2);
  }
  std::unordered_map<const ui::ImageView*, LoadState> states_;
  size_t pruneAt_ = 64;
};

LoadStates& States() {
  UI_CHECK_MAIN_THREAD();
  static LoadStates* states = new LoadStates();
  return *states;
}

bool IsCurrent(const ui::ImageView& view, uint64_t token) {
  // No entry, from a view that never loaded, counts as stale.
  const LoadState* state = States().find(&view);
  return state && state->token == token;
}

void Apply(ui::ImageView& view, const graphics::ImagePtr& image) {
  if (image && image->animation()) {
    ui::KeyframeAnimation animation = ui::MakeContentsAnimation(*image->animation());
    if (auto* animated = dynamic_cast<ui::AnimatedImageView*>(&view)) {
      animated->setAnimatedImage(std::make_shared<CVNImage>(animation));
    } else {
      view.layer().addAnimation(animation, ui::kContentsAnimationKey);
    }
    return;
  }
  // A still picture, or null, first drops any earlier contents animation so it cannot keep playing
  // over the new image.
  view.layer().removeAnimation(ui::kContentsAnimationKey);
  view.setImage(image);
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsHex(unsigned char c) { return std::isxdigit(c) != 0; }

}  // namespace

bool ImageLoadTicket::isCurrent() const {
  UI_CHECK_MAIN_THREAD();
  auto view = view_.lock();
  return view && IsCurrent(*view, token_);
}

std::optional<std::string> URLWithString(std::string_view text) {
  // RFC 3986: a scheme (a letter, then letters, digits, "+", "-", "."),
  // then reserved and unreserved characters and complete escapes.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  constexpr std::string_view kReserved = ":/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it: "a:%2F" passes, "a:%2" fails since i + 2
      // reaches the size.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return std::nullopt;
      i += 2;
    } else if (c >= 0x80 || (!IsUnreserved(c) && kReserved.find(static_cast<char>(c)) == std::string_view::npos)) {
      return std::nullopt;
    }
  }
  return std::string(text);
}

void cvn_setImageFromURL(ui::ImageView& view, const std::optional<std::string>& url,
                         graphics::ImagePtr placeholder) {
  cvn_setImageFromURL(view, url, std::move(placeholder), nullptr, nullptr);
}

void cvn_setImageFromURL(ui::ImageView& view, const std::optional<std::string>& url,
                         graphics::ImagePtr placeholder, ImageLoadSuccess success, ImageLoadFailure failure) {
  UI_CHECK_MAIN_THREAD();
  LoadState& state = States().of(view);
  // The same address again keeps what it shows (no placeholder flash).
  bool sameUrl = url && state.url == url;
  if (!(view.image() && sameUrl)) view.setImage(std::move(placeholder));
  // The stored cancel is cleared before it runs, so no later call can run it a second time.
  if (auto cancel = std::exchange(state.cancel, nullptr)) cancel();
  static uint64_t lastToken = 0;
  const uint64_t token = ++lastToken;
  state.token = token;
  state.url = url;
  // The token and empty URL are stored first, so a load still running for the old URL is stale
  // too.
  if (!url) {
    if (failure) {
      foundation::Queue::Global(foundation::QueuePriority::kDefault)->async([failure = std::move(failure)] {
        failure(image::ImageLoadError{image::ImageLoadErrorKind::kUnsupportedUrl, 0, "not a URL"});
      });
    }
    return;
  }

  auto weak = std::weak_ptr<ui::ImageView>(std::static_pointer_cast<ui::ImageView>(view.shared()));
  auto completion = [weak, token, success = std::move(success), failure = std::move(failure)](
                        const std::optional<image::ImageLoadError>& error, graphics::ImagePtr image) {
    if (weak.expired()) return;
    if (error) {
      if (failure) failure(*error);
      return;
    }
    // With a success callback the image is never applied here; the caller checks the ticket
    // itself.
    if (success) {
      foundation::Queue::Global(foundation::QueuePriority::kDefault)->async([success, image, weak, token] {
        success(image, ImageLoadTicket(weak, token));
      });
      return;
    }
    auto apply = [weak, token, image] {
      auto view = weak.lock();
      // A newer request of the view makes this one stale.
      if (view && IsCurrent(*view, token)) Apply(*view, image);
    };
    // Applies at once when already on main, otherwise on the main queue; the token is checked at
    // apply time either way.
    if (foundation::IsMainThread()) {
      apply();
    } else {
      foundation::Queue::Main()->async(std::move(apply));
    }
  };
  // The cancel handle is kept so the next call for this view can stop this load.
  state.cancel = image::SharedImageLoader()->load(*url, image::ImageCachePolicy::kReturnCacheDataElseLoad,
                                                  view.bounds().size, ui::Screen::Main().scale(), false,
                                                  image::ResizeMode::kCover, std::move(completion));
}

}  // namespace cvn
