#pragma once

#include <string_view>

#include "platform/foundation/value.h"

// What the content views post on the default notification centre when
// tapped; the message list turns them into the chat view's direct events.
namespace cvn {

inline constexpr std::string_view kDidTapLinkNotification = "didTapLink";
inline constexpr std::string_view kDidTapImageNotification = "didTapImage";

// Posts "didTapLink" with {"url": url}. Main thread.
void PostDidTapLink(const foundation::Value& url);

}  // namespace cvn
