#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cairo.h>

#include "platform/text/face_table.h"
#include "platform/text/text_measurer.h"

namespace text {

// Real text sizes through Pango (HarfBuzz shaping) with only the faces of a
// FaceTable: they are loaded from their files into a private fontconfig
// configuration, so no other system font takes part. The emoji face (Noto
// Color Emoji) joins them as the fallback, and comes first for runs in
// emoji presentation, with fontconfig's rule that scales bitmap faces; a
// character none of them has measures as the missing-glyph box, except a
// combining mark, which is left out. Of the combining marks on one letter
// (invisible characters between them do not part them) only the first 30
// are shaped and drawn; the rest take no room. 72 dpi, so
// sizes are points. One font map and context serve every call; measured
// runs are kept in a bounded cache per (font, text). Main thread only
// (checked).
class PangoMeasurer : public TextMeasurer {
 public:
  static constexpr size_t kCacheCapacity = 2048;

  // Null (and the reason) when a face file is missing or cannot be loaded.
  static std::unique_ptr<PangoMeasurer> Create(const FaceTable& table, std::string* error);
  ~PangoMeasurer() override;

  std::vector<double> advances(std::u16string_view text, const graphics::Font& font) override;
  FontMetrics metrics(const graphics::Font& font) override;
  // From the glyphs as drawGlyphs shapes them; not cached.
  double inkDescent(std::u16string_view text, const graphics::Font& font) override;

  // How drawGlyphs orders a text: as Pango's own analysis finds it, or in
  // the direction a layout resolved (right to left mirrors brackets and
  // puts the first character at the right).
  enum class Direction { kNatural, kLeftToRight, kRightToLeft };

  // Draws `text` in `font` with its left end on the baseline at the current
  // point of `cairo`, shaped exactly as advances() measures it: the renderer
  // draws with the measuring faces so glyphs land where layouts put them.
  void drawGlyphs(cairo_t* cairo, std::u16string_view text, const graphics::Font& font,
                  Direction direction = Direction::kNatural);

  // Replaces the faces (and empties the caches); on failure keeps the old
  // ones and says why.
  bool setFaceTable(const FaceTable& table, std::string* error);
  const FaceTable& faceTable() const { return table_; }

  size_t cachedRuns() const { return runs_.size(); }
  uint64_t cacheHits() const { return hits_; }
  uint64_t cacheMisses() const { return misses_; }
  void clearCache();

 private:
  struct Faces;
  PangoMeasurer(FaceTable table, std::unique_ptr<Faces> faces);
  std::vector<double> measure(std::u16string_view text, const graphics::Font& font);
  // Shapes `utf8` in `font` at `size` points (already limited), calling
  // `visit(item, glyphs)` item by item from the left.
  template <class Visit>
  void shape(const std::string& utf8, const graphics::Font& font, double size, Direction direction,
             Visit visit);

  FaceTable table_;
  std::unique_ptr<Faces> faces_;
  // Most recently used first.
  std::list<std::pair<std::string, std::vector<double>>> runs_;
  std::unordered_map<std::string, decltype(runs_)::iterator> runIndex_;
  std::map<std::pair<std::string, double>, FontMetrics> metrics_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace text
