#include "platform/text/pango_measurer.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/text/utf16.h"

namespace text {
namespace {

// Beyond this size Pango's fixed-point units overflow; larger fonts are
// measured at it and scaled.
constexpr double kLargestMeasuredSize = 1000;
constexpr size_t kMetricsCapacity = 256;

size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

double FromPango(int units) { return static_cast<double>(units) / PANGO_SCALE; }

// Combining marks past this many on one letter are left out before
// shaping (the limit of Unicode's stream-safe text format): more only stack
// into a column over the lines above, and HarfBuzz takes time that grows
// faster than a long run of one mark (20,000 took seconds).
constexpr int kMarksPerBase = 30;

// Says, character by character in text order, which ones are shaped.
// Invisible (default-ignorable) characters do not end a letter's count:
// HarfBuzz looks past them for the letter a mark sits on, so marks cut
// apart by them still pile onto one letter, and each looks back across the
// whole pile.
class MarkLimit {
 public:
  bool keeps(char32_t c) {
    // Below U+0300 only the soft hyphen is a mark or invisible.
    if (c < 0x300 && c != 0xAD) {
      marks_ = 0;
      return true;
    }
    if (g_unichar_ismark(c)) {
      if (marks_ == kMarksPerBase) return false;
      ++marks_;
      return true;
    }
    if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) marks_ = 0;
    return true;
  }

 private:
  int marks_ = 0;
};

// What Pango shapes for `text`: UTF-8 without the marks MarkLimit leaves out.
std::string ShapingText(std::u16string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  MarkLimit limit;
  for (size_t i = 0; i < text.size();) {
    size_t units;
    const char32_t c = CodePointAt(text, i, &units);
    i += units;
    if (limit.keeps(c)) AppendUtf8(c, utf8);
  }
  // Pango reads a NUL as the end of the text.
  for (char& c : utf8) {
    if (c == '\0') c = '\x01';
  }
  return utf8;
}

std::string CanonicalPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

// The emoji face (fonts-noto-color-emoji): it joins every face table as the
// fallback for what its faces lack.
constexpr const char* kEmojiFace = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
// Scales bitmap faces (the colour emoji) to the size asked for; without it
// they draw at their own pixel size.
constexpr const char* kBitmapScalingRule = "/usr/share/fontconfig/conf.avail/10-scale-bitmap-fonts.conf";

// The family of the emoji face once it is in `config`; empty without it.
std::string EmojiFamily(FcConfig* config) {
  FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        std::strcmp(reinterpret_cast<const char*>(file), kEmojiFace) == 0 &&
        FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
      return reinterpret_cast<const char*>(family);
    }
  }
  return {};
}

// Adds the emoji face and the scaling rule to `config`. Each thing missing
// is said once per process.
void AddEmojiFace(FcConfig* config) {
  static bool noRule = false, noFace = false;
  auto warn = [](bool& said, const std::string& what) {
    if (!std::exchange(said, true)) foundation::Log(foundation::LogLevel::kWarning, "text: " + what);
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kBitmapScalingRule, ec) ||
      !FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(kBitmapScalingRule), FcFalse)) {
    warn(noRule, std::string("no bitmap scaling rule (") + kBitmapScalingRule + "); colour emoji draw at their own size");
  }
  if (!std::filesystem::is_regular_file(kEmojiFace, ec) ||
      !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(kEmojiFace))) {
    warn(noFace, std::string("no emoji face (") + kEmojiFace + "; install fonts-noto-color-emoji): emoji draw as boxes");
    return;
  }
  // Pango asks for runs in emoji presentation (emoji by default, or text
  // followed by U+FE0F) in the family "emoji", which the system's rules
  // alias to colour faces and this private configuration did not: they
  // take the emoji face first, even where a text face has a monochrome
  // glyph. Text presentation keeps the text face.
  static bool noPreference = false;
  const std::string family = EmojiFamily(config);
  const std::string rule =
      "<fontconfig><alias binding=\"strong\"><family>emoji</family><prefer><family>" + family +
      "</family></prefer></alias></fontconfig>";
  if (family.empty() ||
      !FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rule.c_str()), FcFalse)) {
    warn(noPreference, "cannot prefer the emoji face for emoji; they may draw in monochrome");
  }
}

// A combining mark no face has would draw as a hex box over its letter:
// it is left out, taking no room. (A missing glyph carries its character.)
void DropMissingMarks(PangoGlyphString* glyphs) {
  for (int g = 0; g < glyphs->num_glyphs; ++g) {
    PangoGlyphInfo& info = glyphs->glyphs[g];
    if (!(info.glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
    const GUnicodeType type = g_unichar_type(info.glyph & ~PANGO_GLYPH_UNKNOWN_FLAG);
    if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK) {
      info.glyph = PANGO_GLYPH_EMPTY;
      info.geometry.width = 0;
    }
  }
}

}  // namespace

// The Pango side: one font map over a private fontconfig configuration, one
// context, and a description per face file.
struct PangoMeasurer::Faces {
  FcConfig* config = nullptr;
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
  std::map<std::string, PangoFontDescription*> byFile;
  std::map<std::string, const PangoFontDescription*, std::less<>> byName;
  const PangoFontDescription* fallback = nullptr;

  ~Faces() {
    for (auto& [file, description] : byFile) pango_font_description_free(description);
    if (context) g_object_unref(context);
    if (fontMap) g_object_unref(fontMap);
    if (config) FcConfigDestroy(config);
  }

  const PangoFontDescription* describe(const std::string& name) const {
    auto it = byName.find(name);
    return it != byName.end() ? it->second : fallback;
  }

  static std::unique_ptr<Faces> Build(const FaceTable& table, std::string* error) {
    auto fail = [&](std::string message) -> std::unique_ptr<Faces> {
      if (error) *error = std::move(message);
      return nullptr;
    };
    std::set<std::string> files;
    files.insert(CanonicalPath(*table.fileFor("")));
    for (const auto& [name, file] : table.faces) files.insert(CanonicalPath(*table.fileFor(name)));

    auto faces = std::make_unique<Faces>();
    faces->config = FcConfigCreate();
    for (const std::string& file : files) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) return fail("font file missing: " + file);
      if (!FcConfigAppFontAddFile(faces->config, reinterpret_cast<const FcChar8*>(file.c_str()))) {
        return fail("font file cannot be loaded: " + file);
      }
    }
    AddEmojiFace(faces->config);
    faces->fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!faces->fontMap || !PANGO_IS_FC_FONT_MAP(faces->fontMap)) return fail("no fontconfig font map");
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(faces->fontMap), faces->config);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(faces->fontMap), 72);
    faces->context = pango_font_map_create_context(faces->fontMap);
    pango_cairo_context_set_resolution(faces->context, 72);
    // Unhinted, unrounded advances: widths scale with the size.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(faces->context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(faces->context, FALSE);

    // Each file's own description (family, weight, slant, width), checked
    // to select exactly that file.
    FcFontSet* set = FcConfigGetFonts(faces->config, FcSetApplication);
    for (int i = 0; set && i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      std::string path = CanonicalPath(reinterpret_cast<const char*>(file));
      if (!files.count(path) || faces->byFile.count(path)) continue;
      faces->byFile[path] = pango_fc_font_description_from_pattern(set->fonts[i], FALSE);
    }
    for (const std::string& file : files) {
      auto it = faces->byFile.find(file);
      if (it == faces->byFile.end()) return fail("font file has no face: " + file);
      PangoFontDescription* probe = pango_font_description_copy(it->second);
      pango_font_description_set_absolute_size(probe, 12 * PANGO_SCALE);
      PangoFont* font = pango_font_map_load_font(faces->fontMap, faces->context, probe);
      pango_font_description_free(probe);
      std::string chosen;
      if (font && PANGO_IS_FC_FONT(font)) {
        FcChar8* f = nullptr;
        if (FcPatternGetString(pango_fc_font_get_pattern(PANGO_FC_FONT(font)), FC_FILE, 0, &f) ==
            FcResultMatch) {
          chosen = CanonicalPath(reinterpret_cast<const char*>(f));
        }
      }
      if (font) g_object_unref(font);
      if (chosen != file) return fail("font file is not selectable: " + file);
    }
    faces->fallback = faces->byFile[CanonicalPath(*table.fileFor(""))];
    for (const auto& [name, file] : table.faces) {
      faces->byName[name] = faces->byFile[CanonicalPath(*table.fileFor(name))];
    }
    return faces;
  }
};

std::unique_ptr<PangoMeasurer> PangoMeasurer::Create(const FaceTable& table, std::string* error) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  std::unique_ptr<Faces> faces = Faces::Build(table, error);
  if (!faces) return nullptr;
  return std::unique_ptr<PangoMeasurer>(new PangoMeasurer(table, std::move(faces)));
}

PangoMeasurer::PangoMeasurer(FaceTable table, std::unique_ptr<Faces> faces)
    : table_(std::move(table)), faces_(std::move(faces)) {}

PangoMeasurer::~PangoMeasurer() { FOUNDATION_CHECK(foundation::IsMainThread()); }

bool PangoMeasurer::setFaceTable(const FaceTable& table, std::string* error) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  std::unique_ptr<Faces> faces = Faces::Build(table, error);
  if (!faces) return false;
  faces_ = std::move(faces);
  table_ = table;
  clearCache();
  return true;
}

void PangoMeasurer::clearCache() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  runs_.clear();
  runIndex_.clear();
  metrics_.clear();
}

std::vector<double> PangoMeasurer::advances(std::u16string_view text, const graphics::Font& font) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  std::string key = font.name;
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(&font.size), sizeof font.size);
  key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  if (auto it = runIndex_.find(key); it != runIndex_.end()) {
    ++hits_;
    runs_.splice(runs_.begin(), runs_, it->second);
    return it->second->second;
  }
  ++misses_;
  std::vector<double> measured = measure(text, font);
  if (runs_.size() >= kCacheCapacity) {
    runIndex_.erase(runs_.back().first);
    runs_.pop_back();
  }
  runs_.emplace_front(key, measured);
  runIndex_.emplace(std::move(key), runs_.begin());
  return measured;
}

template <class Visit>
void PangoMeasurer::shape(const std::string& utf8, const graphics::Font& font, double size,
                          Direction direction, Visit visit) {
  PangoFontDescription* description = pango_font_description_copy(faces_->describe(font.name));
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  pango_context_set_font_description(faces_->context, description);
  pango_font_description_free(description);

  PangoAttrList* attributes = pango_attr_list_new();
  GList* items = pango_itemize(faces_->context, utf8.data(), 0, static_cast<int>(utf8.size()),
                               attributes, nullptr);
  // A resolved direction holds for every item (the level's parity is what
  // shaping reads); right to left, the last item is the leftmost.
  if (direction != Direction::kNatural) {
    const guint8 level = direction == Direction::kRightToLeft ? 1 : 0;
    for (GList* l = items; l; l = l->next) static_cast<PangoItem*>(l->data)->analysis.level = level;
    if (level) items = g_list_reverse(items);
  }
  PangoGlyphString* glyphs = pango_glyph_string_new();
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<PangoItem*>(l->data);
    pango_shape_full(utf8.data() + item->offset, item->length, utf8.data(),
                     static_cast<int>(utf8.size()), &item->analysis, glyphs);
    DropMissingMarks(glyphs);
    visit(item, glyphs);
    pango_item_free(item);
  }
  g_list_free(items);
  pango_glyph_string_free(glyphs);
  pango_attr_list_unref(attributes);
}

std::vector<double> PangoMeasurer::measure(std::u16string_view text, const graphics::Font& font) {
  std::vector<double> out(text.size(), 0.0);
  if (text.empty() || !std::isfinite(font.size) || font.size <= 0) return out;
  double size = std::min(font.size, kLargestMeasuredSize);
  double scale = font.size / size;

  std::string utf8 = ShapingText(text);
  // Widths by the byte where their cluster starts.
  std::vector<double> byByte(utf8.size(), 0.0);
  shape(utf8, font, size, Direction::kNatural, [&](PangoItem* item, PangoGlyphString* glyphs) {
    for (int g = 0; g < glyphs->num_glyphs; ++g) {
      size_t byte = static_cast<size_t>(item->offset + glyphs->log_clusters[g]);
      if (byte < byByte.size()) byByte[byte] += FromPango(glyphs->glyphs[g].geometry.width);
    }
  });

  // Characters left out take no bytes and no room.
  size_t byte = 0;
  MarkLimit limit;
  for (size_t i = 0; i < text.size();) {
    size_t units;
    char32_t c = CodePointAt(text, i, &units);
    size_t bytes = limit.keeps(c) ? Utf8Length(c) : 0;
    double w = 0;
    for (size_t b = byte; b < byte + bytes && b < byByte.size(); ++b) w += byByte[b];
    out[i] = std::max(0.0, w * scale);
    byte += bytes;
    i += units;
  }
  return out;
}

void PangoMeasurer::drawGlyphs(cairo_t* cairo, std::u16string_view text,
                               const graphics::Font& font, Direction direction) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (!cairo || text.empty() || !std::isfinite(font.size) || font.size <= 0) return;
  double size = std::min(font.size, kLargestMeasuredSize);
  double x = 0, y = 0;
  if (!cairo_has_current_point(cairo)) return;
  cairo_get_current_point(cairo, &x, &y);
  cairo_save(cairo);
  cairo_translate(cairo, x, y);
  cairo_scale(cairo, font.size / size, font.size / size);
  cairo_move_to(cairo, 0, 0);
  double advance = 0;
  shape(ShapingText(text), font, size, direction, [&](PangoItem* item, PangoGlyphString* glyphs) {
    cairo_move_to(cairo, advance, 0);
    pango_cairo_show_glyph_string(cairo, item->analysis.font, glyphs);
    for (int g = 0; g < glyphs->num_glyphs; ++g) advance += FromPango(glyphs->glyphs[g].geometry.width);
  });
  cairo_restore(cairo);
}

double PangoMeasurer::inkDescent(std::u16string_view text, const graphics::Font& font) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (!std::isfinite(font.size) || font.size <= 0) return 0;
  const double size = std::min(font.size, kLargestMeasuredSize);
  double below = metrics(font).descent * size / font.size;
  if (!text.empty()) {
    shape(ShapingText(text), font, size, Direction::kNatural, [&](PangoItem* item, PangoGlyphString* glyphs) {
      PangoRectangle ink;
      pango_glyph_string_extents(glyphs, item->analysis.font, &ink, nullptr);
      if (ink.width > 0 && ink.height > 0) below = std::max(below, FromPango(ink.y + ink.height));
    });
  }
  return below * font.size / size;
}

FontMetrics PangoMeasurer::metrics(const graphics::Font& font) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (!std::isfinite(font.size) || font.size <= 0) return {};
  auto key = std::make_pair(font.name, font.size);
  if (auto it = metrics_.find(key); it != metrics_.end()) return it->second;
  double size = std::min(font.size, kLargestMeasuredSize);
  double scale = font.size / size;
  PangoFontDescription* description = pango_font_description_copy(faces_->describe(font.name));
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  PangoFontMetrics* m = pango_context_get_metrics(faces_->context, description, nullptr);
  pango_font_description_free(description);
  FontMetrics result;
  result.ascent = FromPango(pango_font_metrics_get_ascent(m)) * scale;
  result.descent = FromPango(pango_font_metrics_get_descent(m)) * scale;
  double height = FromPango(pango_font_metrics_get_height(m)) * scale;
  result.lineHeight = height > 0 ? height : result.ascent + result.descent;
  pango_font_metrics_unref(m);
  if (metrics_.size() >= kMetricsCapacity) metrics_.clear();
  metrics_.emplace(key, result);
  return result;
}

}  // namespace text
