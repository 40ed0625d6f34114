// The colour and font tables.
#include <gtest/gtest.h>

#include <functional>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "platform/foundation/bundle.h"
#include "platform/ui/device.h"
#include "platform/ui/screen.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

// argbColor reads the word as alpha, red, green, blue bytes and divides each by 255: alpha 0x80
// becomes 128/255 held as a float, so the double compared is that float's exact value.
TEST(ThemeColorsTest, ArgbChannelsAreBytesOverTwoHundredFiftyFive) {
  graphics::Color half = argbColor(0x80FF0000);
  EXPECT_EQ(static_cast<double>(half.alpha), 0.50196081399917603);
  EXPECT_EQ(half.red, 1.0f);
  EXPECT_EQ(half.green, 0.0f);
  EXPECT_EQ(half.blue, 0.0f);
  // A zero word gives all channels zero, equal to Clear.
  EXPECT_EQ(argbColor(0), graphics::Color::Clear());
  // A blue byte of 4 gives 4/255.
  EXPECT_EQ(argbColor(0xFF020304).blue, 4.0f / 255.0f);

  struct Case {
    const char* name;
    graphics::Color (*make)();
    int red, green, blue;
  };
  // Each row gives byte values; the expected colour is built with the same float division and an
  // alpha of 1.
  const Case cases[] = {
      {"link", linkColor, 0, 176, 244},          {"brand", brandColor, 115, 139, 215},
      {"100", primary100Color, 246, 246, 247},   {"200", primary200Color, 220, 221, 222},
      {"300", primary300Color, 185, 187, 190},   {"400", primary400Color, 114, 118, 125},
      {"500", primary500Color, 79, 84, 92},      {"600", primary600Color, 54, 57, 63},
      {"630", primary630Color, 47, 49, 54},      {"700", primary700Color, 32, 34, 37},
      {"primary", primaryColor, 79, 84, 92},     {"red", statusRedColor, 240, 71, 71},
      {"yellow", statusYellowColor, 250, 166, 26}, {"green", statusGreenColor, 67, 181, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(), (graphics::Color{c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f, 1.0f}));
  }
  // primary is the 500 shade.
  EXPECT_EQ(primaryColor(), primary500Color());
}

class ThemeFontsTest : public ::testing::Test {
 protected:
  // Font state is reset before and after each test; TearDown also resets the main screen and
  // current device so a changed multiplier or system version does not reach later tests.
  void SetUp() override { ResetFontsForTesting(); }
  void TearDown() override {
    ui::Screen::Main().reset();
    ui::Device::Current().reset();
    ResetFontsForTesting();
  }
  // Reads the current device record, changes only the version and stores it back.
  static void SystemVersion(const char* version) {
    ui::DeviceRecord record = ui::Device::Current().record();
    record.systemVersion = version;
    ui::Device::Current().setRecord(record);
  }
};

TEST_F(ThemeFontsTest, NamesAndScalingFollowTheTable) {
  struct Case {
    const char* name;
    std::function<graphics::Font(double)> make;
    const char* font;
    bool scaled;
  };
  // Calls without the flag scale, as the "primary" and "primary yes" rows both expect.
  const Case cases[] = {
      {"primary", [](double s) { return primaryFontOfSize(s); }, "Whitney-Medium", true},
      {"primary yes", [](double s) { return primaryFontOfSize(s, true); }, "Whitney-Medium", true},
      {"primary no", [](double s) { return primaryFontOfSize(s, false); }, "Whitney-Medium", false},
      {"light", [](double s) { return primaryLightFontOfSize(s); }, "Whitney-Light", true},
      {"light no", [](double s) { return primaryLightFontOfSize(s, false); }, "Whitney-Light", false},
      {"bold", [](double s) { return primaryBoldFontOfSize(s); }, "Whitney-Bold", true},
      {"bold no", [](double s) { return primaryBoldFontOfSize(s, false); }, "Whitney-Bold", false},
      {"semibold", [](double s) { return primarySemiboldFontOfSize(s); }, "Whitney-Semibold", true},
      {"semibold no", [](double s) { return primarySemiboldFontOfSize(s, false); },
       "Whitney-Semibold", false},
      {"regular", [](double s) { return primaryRegularFontOfSize(s); }, "Whitney-Book", true},
      {"regular no", [](double s) { return primaryRegularFontOfSize(s, false); }, "Whitney-Book",
       false},
      {"italic", [](double s) { return primaryRegularItalicFontOfSize(s); }, "Whitney-BookItalic",
       true},
      {"italic no", [](double s) { return primaryRegularItalicFontOfSize(s, false); },
       "Whitney-BookItalic", false},
      {"code semibold yes", [](double s) { return codeSemiboldFontOfSize(s, true); },
       "Code-Semibold", true},
      {"code semibold no", [](double s) { return codeSemiboldFontOfSize(s, false); },
       "Code-Semibold", false},
      {"code regular", [](double s) { return codeRegularFontOfSize(s); }, "Whitney-Book", true},
      {"named", [](double s) { return scaledFontWithName("Courier", s); }, "Courier", true},
  };
  struct Setting {
    const char* version;
    double multiplier;
    double scale;  // what a scaled font's size is multiplied by
  };
  // On 14.0 a multiplier of 1.5 turns 12 into 18; on 10.3 the same multiplier leaves 12, and
  // unscaled fonts stay 12 everywhere.
  const Setting settings[] = {{"14.0", 1.0, 1.0}, {"14.0", 1.5, 1.5}, {"10.3", 1.5, 1.0}};
  for (const Setting& s : settings) {
    SystemVersion(s.version);
    ui::Screen::Main().setTextSizeMultiplier(s.multiplier);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + s.version + " x" + std::to_string(s.multiplier));
      EXPECT_EQ(c.make(12), (graphics::Font{c.font, c.scaled ? 12 * s.scale : 12}));
    }
  }

  // Scaling happens when the font is made.
  ui::Screen::Main().setTextSizeMultiplier(1.0);
  SystemVersion("14.0");
  // The size is fixed at 10 when made under multiplier 1; raising the multiplier afterwards leaves
  // it, and scaledFontForFont applies the new multiplier, 10 times 2 is 20.
  graphics::Font made = primaryFontOfSize(10);
  ui::Screen::Main().setTextSizeMultiplier(2.0);
  EXPECT_EQ(made.size, 10);
  EXPECT_EQ(scaledFontForFont(made).size, 20);
}

TEST_F(ThemeFontsTest, UnavailableFontGivesTheSystemFontLoggedOncePerName) {
  corvane::testing::PlatformLogCapture logs;
  // An unknown name falls back to System at the requested size; the warning is logged once per
  // name however often it is asked for, and System itself logs nothing, leaving two lines in
  // total.
  EXPECT_EQ(scaledFontWithName("NoSuchFace", 13), (graphics::Font{"System", 13}));
  EXPECT_EQ(scaledFontWithName("NoSuchFace", 9), (graphics::Font{"System", 9}));
  EXPECT_EQ(scaledFontWithName("OtherFace", 9), (graphics::Font{"System", 9}));
  EXPECT_EQ(logs.Count("font \"NoSuchFace\" is not available"), 1u);
  EXPECT_EQ(logs.Count("font \"OtherFace\" is not available"), 1u);
  EXPECT_EQ(scaledFontWithName("System", 9), (graphics::Font{"System", 9}));
  EXPECT_EQ(logs.Count("is not available"), 2u);
}

}  // namespace
}  // namespace cvn
