/*
 * Rasterizes a view tree into an ARGB32 cairo bitmap. RenderView checks the scale and pixel size,
 * makes a surface and context scaled by `scale` and shifted so the root's bounds origin lands on
 * pixel 0, then hands a Canvas to Renderer. Renderer::drawView paints one view in its own bounds
 * space, drawLayer paints its sublayers, and drawSubview sets up each child's coordinate system
 * before recursing into drawView, sharing depth_ and tooDeep_ across the recursion. Each
 * cairo_save is paired with a restore in the same method, so clips and transforms never reach
 * siblings. WriteViewPng chains rendering, PNG encoding and an atomic write, stopping at the first
 * failure.
 */
#include "platform/ui/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/image/codec.h"
#include "platform/ui/gradient_layer_image.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/cairo_image.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/table_view_cell.h"

namespace ui {
namespace {

// Upper bound on each side of the bitmap, checked after rounding: 8000 points at scale 3 gives
// 24000 pixels and fails.
constexpr int kMaxPixels = 16384;

bool Finite(double v) { return std::isfinite(v); }
// A rect passes only when origin and size are all neither NaN nor infinite.
bool Finite(const graphics::Rect& r) {
  return Finite(r.origin.x) && Finite(r.origin.y) && Finite(r.size.width) && Finite(r.size.height);
}
bool Finite(const graphics::AffineTransform& t) {
  return Finite(t.a) && Finite(t.b) && Finite(t.c) && Finite(t.d) && Finite(t.tx) && Finite(t.ty);
}

// Logs the skipped piece; drawing goes on with the next sibling.
void Skip(const std::string& what, const std::string& why) {
  foundation::Log(foundation::LogLevel::kWarning, "renderer: skipping " + what + ": " + why);
}

// The edge as the platform draws it: inside the bounds, over everything.
void DrawBorder(Canvas& canvas, const Layer& layer, const graphics::Rect& bounds) {
  const double width = layer.borderWidth();
  // The negated comparison also rejects a NaN width.
  if (!(width > 0) || !Finite(width) || !layer.borderColor()) return;
  // The stroke is centred on a rect inset by half the width, so it stays inside the bounds: bounds
  // 0,0,100,50 with width 4 strokes 2,2,96,46, and a corner radius of 10 becomes 8 (never below
  // 0).
  graphics::Rect inner(bounds.minX() + width / 2, bounds.minY() + width / 2,
                       bounds.width() - width, bounds.height() - width);
  canvas.strokeRect(inner, *layer.borderColor(), width,
                    std::max(0.0, layer.cornerRadius() - width / 2));
}

class Renderer {
 public:
  // The context is borrowed from the canvas and is not destroyed here.
  explicit Renderer(Canvas& canvas) : canvas_(canvas), cr_(canvas.cairo()) {}

  // Expects the context already mapped to this view's bounds space (RenderView for the root,
  // drawSubview for children).
  void drawView(View& view) {
    const float alpha = view.alpha();
    if (view.isHidden() || alpha <= 0) return;
    const bool group = alpha < 1;
    // Drawing into a group and compositing it once at `alpha` makes overlapping children blend
    // with each other at full strength first; popped at the end.
    if (group) cairo_push_group(cr_);
    const Layer& layer = view.layer();
    const graphics::Rect bounds = view.bounds();
    // The background is drawn before the clip and rounds itself with the corner radius.
    if (view.backgroundColor()) canvas_.fillRect(bounds, *view.backgroundColor(), layer.cornerRadius());
    // Restored after the subviews so the masksToBounds clip is gone before the border is stroked.
    cairo_save(cr_);
    if (layer.masksToBounds()) {
      cairo_new_path(cr_);
      canvas_.addRectPath(bounds, layer.cornerRadius());
      cairo_clip(cr_);
    }
    // A table's row keeps the text drawn in it inside it.
    const std::optional<graphics::Rect> outerRow = canvas_.textRow();
    // Stored in device pixels, taken under the current matrix, so it holds whatever transforms
    // lead to the cell.
    if (dynamic_cast<const TableViewCell*>(&view)) canvas_.setTextRow(DeviceRect(bounds));
    // A separate save keeps state changed by the view's own draw from leaking into its sublayers
    // and subviews.
    cairo_save(cr_);
    view.draw(canvas_);
    cairo_restore(cr_);
    drawSublayers(layer);
    std::vector<View*> order;
    for (const auto& sub : view.subviews()) order.push_back(sub.get());
    // Lower zPosition is drawn first and so ends up underneath; the stable sort keeps subview
    // order among equal values.
    std::stable_sort(order.begin(), order.end(), [](View* a, View* b) {
      return a->layer().zPosition() < b->layer().zPosition();
    });
    for (View* sub : order) drawSubview(*sub);
    canvas_.setTextRow(outerRow);
    cairo_restore(cr_);
    // Drawn outside the clip and after the subviews, so the border lies over everything and is
    // never masked.
    DrawBorder(canvas_, layer, bounds);
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, alpha);
    }
  }

 private:
  void drawSubview(View& view) {
    if (view.isHidden() || view.alpha() <= 0) return;
    const graphics::Rect bounds = view.bounds();
    const graphics::Point center = view.center();
    const graphics::AffineTransform& t = view.transform();
    // Non-finite values would poison the cairo matrix, so the whole subtree is skipped.
    if (!Finite(bounds) || !Finite(center.x) || !Finite(center.y) || !Finite(t)) {
      Skip(view.className() + " (tag " + std::to_string(view.tag()) + ")", "geometry is not finite");
      return;
    }
    // A collapsed transform shows nothing (and would break the context).
    cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
    // Inverting a copy only tests for a singular matrix: a transform scaling x by 0 has
    // determinant 0 and the subtree is skipped silently.
    cairo_matrix_t probe = m;
    if (cairo_matrix_invert(&probe) != CAIRO_STATUS_SUCCESS) return;
    // Past kMaxViewDepth the subtree is not drawn, and tooDeep_ keeps the warning to one per
    // render.
    if (depth_ >= kMaxViewDepth) {
      if (!tooDeep_) Skip(view.className() + " and every view as deep", "nested deeper than " + std::to_string(kMaxViewDepth) + " levels");
      tooDeep_ = true;
      return;
    }
    // Maps the child's bounds into the superview: move to its centre, apply the transform about
    // it, then shift so the bounds midpoint sits there. Centre 50,50 with bounds 0,0,20,20 and
    // identity puts the child's 0,0 at 40,40.
    cairo_save(cr_);
    cairo_translate(cr_, center.x, center.y);
    cairo_transform(cr_, &m);
    cairo_translate(cr_, -bounds.midX(), -bounds.midY());
    // depth_ brackets the recursive call, so it always counts the nesting of the view now being
    // drawn.
    ++depth_;
    drawView(view);
    --depth_;
    cairo_restore(cr_);
  }

  // The device pixels a rectangle of user space covers.
  graphics::Rect DeviceRect(const graphics::Rect& r) const {
    // The four corners go through the current matrix and their bounding box is taken, so a rotated
    // rect gives the axis-aligned box that covers it.
    double xs[] = {r.minX(), r.maxX(), r.minX(), r.maxX()};
    double ys[] = {r.minY(), r.minY(), r.maxY(), r.maxY()};
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int i = 0; i < 4; ++i) {
      cairo_user_to_device(cr_, &xs[i], &ys[i]);
      x0 = std::min(x0, xs[i]);
      y0 = std::min(y0, ys[i]);
      x1 = std::max(x1, xs[i]);
      y1 = std::max(y1, ys[i]);
    }
    return graphics::Rect(x0, y0, x1 - x0, y1 - y0);
  }

  // Sublayers are drawn in array order; zPosition is not consulted here.
  void drawSublayers(const Layer& layer) {
    for (const auto& sub : layer.sublayers()) drawLayer(*sub);
  }

  // A layer is placed only by its frame origin; its content, clip and border use a local rect
  // starting at 0,0.
  void drawLayer(const Layer& layer) {
    const float opacity = layer.opacity();
    if (opacity <= 0) return;
    const graphics::Rect frame = layer.frame();
    if (!Finite(frame)) {
      Skip(layer.className(), "frame is not finite");
      return;
    }
    const bool group = opacity < 1;
    // Same grouping as for a view's alpha, popped after the outer restore.
    if (group) cairo_push_group(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, frame.minX(), frame.minY());
    const graphics::Rect local(0, 0, frame.width(), frame.height());
    if (layer.backgroundColor()) canvas_.fillRect(local, *layer.backgroundColor(), layer.cornerRadius());
    cairo_save(cr_);
    if (layer.masksToBounds()) {
      cairo_new_path(cr_);
      canvas_.addRectPath(local, layer.cornerRadius());
      cairo_clip(cr_);
    }
    if (auto* gradient = dynamic_cast<const GradientLayer*>(&layer)) {
      // The gradient is rendered to an image at the canvas scale and drawn into the layer's rect.
      canvas_.drawImage(RenderGradientLayer(*gradient, canvas_.scale()), local);
    } else if (auto* shape = dynamic_cast<const ShapeLayer*>(&layer)) {
      // A shape layer paints only when it has both an oval path and a fill colour.
      if (shape->ovalPath() && shape->fillColor()) canvas_.fillOval(*shape->ovalPath(), *shape->fillColor());
    }
    drawSublayers(layer);
    cairo_restore(cr_);
    // After the inner restore the clip is gone, but the frame translation still holds.
    DrawBorder(canvas_, layer, local);
    cairo_restore(cr_);
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, opacity);
    }
  }

  Canvas& canvas_;
  cairo_t* const cr_;
  int depth_ = 0;         // of the view being drawn, below the first
  bool tooDeep_ = false;  // said once per drawing
};

// Lets unique_ptr release the cairo context on every return path.
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

}  // namespace

std::optional<graphics::Image> RenderView(View& view, double scale, std::string* error) {
  UI_CHECK_MAIN_THREAD();
  // Logs the reason, stores it when the caller passed an error string, and yields no image.
  auto fail = [&](std::string why) -> std::optional<graphics::Image> {
    foundation::Log(foundation::LogLevel::kWarning, "renderer: nothing drawn: " + why);
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // The negated test also rejects NaN.
  if (!(scale > 0) || !Finite(scale)) return fail("the scale is not a positive number");
  // Laid out first so the bounds read next are current.
  view.layoutIfNeeded();
  const graphics::Rect bounds = view.bounds();
  if (!Finite(bounds)) return fail("the view's bounds are not finite");
  // Pixel sizes are rounded: 100.4 points at scale 2 gives 201 pixels, while 0.2 points gives 0
  // and fails as having no area.
  const double w = std::round(bounds.width() * scale), h = std::round(bounds.height() * scale);
  if (!(w >= 1) || !(h >= 1)) return fail("the view has no area");
  if (w > kMaxPixels || h > kMaxPixels) return fail("the bitmap would exceed 16384 pixels a side");

  CairoSurface surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
  // Creation reports failure through the surface status, so it is checked before drawing.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail("no bitmap: " + std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), scale, scale);
  // Applied after the scale, so the offset is in points: a bounds origin of 10,10 still lands on
  // pixel 0 at any scale.
  cairo_translate(cr.get(), -bounds.minX(), -bounds.minY());
  Canvas canvas(cr.get(), scale);
  Renderer(canvas).drawView(view);
  // Cairo errors stick to the context, so a single check after the whole tree catches a failure
  // anywhere in it.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(std::string("drawing failed: ") + cairo_status_to_string(cairo_status(cr.get())));
  }
  // The context is released before the surface is turned into an image.
  cr.reset();
  return ImageFromSurface(surface.get(), scale);
}

// `error` is filled by whichever stage fails; the file is written with mode 0644.
bool WriteViewPng(View& view, double scale, const std::filesystem::path& file, std::string* error) {
  std::optional<graphics::Image> image = RenderView(view, scale, error);
  if (!image) return false;
  std::optional<std::string> png = image::EncodePng(*image, error);
  if (!png) return false;
  using std::filesystem::perms;
  return foundation::WriteFileAtomically(
      file, *png, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
      error);
}

}  // namespace ui
