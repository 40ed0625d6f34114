#pragma once

#include <string>
#include <string_view>

#include "platform/graphics/font.h"

// The application's text fonts. A scaled font follows the user's text size
// (the screen's text-size multiplier) as it is when the font is made; a
// font handed out never changes. A name the face table ("fonts.json") does
// not know gives the system font of the same size (logged once per name).
// Any thread.
namespace cvn {

inline constexpr std::string_view kSystemFontName = "System";

graphics::Font primaryFontOfSize(double size, bool allowFontScaling = true);
graphics::Font primaryLightFontOfSize(double size, bool allowFontScaling = true);
graphics::Font primaryBoldFontOfSize(double size, bool allowFontScaling = true);
graphics::Font primarySemiboldFontOfSize(double size, bool allowFontScaling = true);
graphics::Font primaryRegularFontOfSize(double size, bool allowFontScaling = true);
graphics::Font primaryRegularItalicFontOfSize(double size, bool allowFontScaling = true);
graphics::Font codeSemiboldFontOfSize(double size, bool allowFontScaling);
graphics::Font codeRegularFontOfSize(double size);
graphics::Font scaledFontWithName(std::string_view name, double size);

// The font at the user's text size on system version 11 and later; the
// font unchanged before.
graphics::Font scaledFontForFont(const graphics::Font& font);

// Forgets the face table and the names already logged (after a test
// changes the resource folder).
void ResetFontsForTesting();

}  // namespace cvn
