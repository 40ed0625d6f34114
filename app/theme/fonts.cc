/*
 * Resolves font names against a face table that is loaded once, under a mutex, the first time a
 * name other than the system font is asked for. Names the table lacks, or every such name when
 * loading failed, fall back to the system font at the same size, with one warning per name. Each
 * public accessor picks a face name and goes through Make, which optionally applies
 * scaledFontForFont. ResetFontsForTesting clears the shared state, so the next lookup loads the
 * table again.
 */
#include "app/theme/fonts.h"

#include <mutex>
#include <optional>
#include <set>

#include "platform/foundation/log.h"
#include "platform/text/face_table.h"
#include "platform/ui/device.h"
#include "platform/ui/screen.h"

namespace cvn {
namespace {

// `loaded` records an attempt, failed or not, so a missing table is neither reloaded nor its error
// logged on every call.
struct FontState {
  std::mutex mutex;
  bool loaded = false;
  std::optional<text::FaceTable> table;
  std::set<std::string, std::less<>> logged;
};

FontState& State() {
  // Never destroyed, so a font asked for late in shutdown still finds its state.
  static auto* state = new FontState;
  return *state;
}

// The named font, or the system font when the face table has no face of
// that name (the measurer would silently draw its default face).
graphics::Font NamedFont(std::string_view name, double size) {
  // The system font needs no table, so it skips the lock and the load.
  if (name == kSystemFontName) return {std::string(name), size};
  FontState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.loaded) {
    // Set before loading, so a failed load is not retried.
    s.loaded = true;
    std::string error;
    s.table = text::FaceTable::LoadDefault(&error);
    if (!s.table) foundation::Log(foundation::LogLevel::kError, "fonts: " + error);
  }
  // With no table this fails for every name, and the request falls back.
  if (s.table && s.table->faces.contains(name)) return {std::string(name), size};
  // `second` is true only on a name's first insertion, which limits logging to once per name.
  if (s.logged.insert(std::string(name)).second) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "font \"" + std::string(name) + "\" is not available; using the system font");
  }
  return {std::string(kSystemFontName), size};
}

graphics::Font Make(std::string_view name, double size, bool scaled) {
  graphics::Font font = NamedFont(name, size);
  return scaled ? scaledFontForFont(font) : font;
}

constexpr std::string_view kMedium = "Whitney-Medium";
constexpr std::string_view kLight = "Whitney-Light";
constexpr std::string_view kBold = "Whitney-Bold";
constexpr std::string_view kSemibold = "Whitney-Semibold";
constexpr std::string_view kBook = "Whitney-Book";
constexpr std::string_view kBookItalic = "Whitney-BookItalic";
constexpr std::string_view kCodeSemibold = "Code-Semibold";

}  // namespace

graphics::Font scaledFontForFont(const graphics::Font& font) {
  if (ui::Device::Current().systemMajorVersion() < 11) return font;
  // Only the size changes; for example, 14 with a multiplier of 1.5 becomes 21.
  return {font.name, font.size * ui::Screen::Main().textSizeMultiplier()};
}

graphics::Font primaryFontOfSize(double size, bool allowFontScaling) {
  return Make(kMedium, size, allowFontScaling);
}
graphics::Font primaryLightFontOfSize(double size, bool allowFontScaling) {
  return Make(kLight, size, allowFontScaling);
}
graphics::Font primaryBoldFontOfSize(double size, bool allowFontScaling) {
  return Make(kBold, size, allowFontScaling);
}
graphics::Font primarySemiboldFontOfSize(double size, bool allowFontScaling) {
  return Make(kSemibold, size, allowFontScaling);
}
graphics::Font primaryRegularFontOfSize(double size, bool allowFontScaling) {
  return Make(kBook, size, allowFontScaling);
}
graphics::Font primaryRegularItalicFontOfSize(double size, bool allowFontScaling) {
  return Make(kBookItalic, size, allowFontScaling);
}
graphics::Font codeSemiboldFontOfSize(double size, bool allowFontScaling) {
  return Make(kCodeSemibold, size, allowFontScaling);
}
// Uses the regular text face, not a code face, and is always scaled.
graphics::Font codeRegularFontOfSize(double size) { return primaryRegularFontOfSize(size, true); }
graphics::Font scaledFontWithName(std::string_view name, double size) {
  return Make(name, size, true);
}

void ResetFontsForTesting() {
  FontState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Clearing `loaded` lets the next NamedFont load the table again.
  s.loaded = false;
  s.table.reset();
  s.logged.clear();
}

}  // namespace cvn
