#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/graphics/image.h"
#include "platform/ui/view.h"

namespace ui {

// Draws a view and everything below it into a bitmap of the view's bounds
// at `scale` pixels per point, as the screen shows it: the tree is laid out
// first, then each view paints its background (rounded by the layer's
// corner radius), its own content (View::draw), its sublayers (gradient and
// shape layers), its subviews in z order (hidden ones and alpha 0 skipped,
// each through its centre, transform and bounds origin), then its border;
// masksToBounds clips content, sublayers and subviews to the rounded
// bounds, and alpha below 1 composites the view and its subtree as a group.
// The root's own alpha and background count, its position and transform do
// not. A view with NaN or infinite geometry is skipped with a log line.
// nullopt, with the reason, for an empty or non-finite size, a scale that
// is not a positive number, or a bitmap over 16384 pixels a side.
// Main thread only.
std::optional<graphics::Image> RenderView(View& view, double scale, std::string* error = nullptr);

// The same as PNG, written atomically to `file`. False, with the reason,
// when nothing could be drawn or written.
bool WriteViewPng(View& view, double scale, const std::filesystem::path& file,
                  std::string* error = nullptr);

}  // namespace ui
