#pragma once

#include <string_view>
#include <vector>

namespace cvn {

// The named pictures the chat view asks for.
const std::vector<std::string_view>& ChatAssetNames();

// Registers a generated picture under each of them (any thread; the
// pictures are drawn on first use). Idempotent.
void RegisterChatAssets();

}  // namespace cvn
