/*
 * Checks the tray icon in stages: the colour chosen for a state and theme, the SVG text made from
 * it, the rendered pixels and the alpha conversion alone. Pixel tests sample points that lie well
 * inside or well outside a shape, so that small differences in anti-aliasing do not matter.
 * Anything that moves a shape in the template may also move these sample points.
 */
#include "app/tray/tray_icon.hpp"

#include <gtest/gtest.h>

namespace zq::app {
namespace {

struct Pixel {
  int r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Rows are packed without padding, so pixel (14, 10) of a 32 wide image starts at byte (10 * 32 +
// 14) * 4 = 1336. The coordinates are not checked against the image size.
Pixel at(const TrayImage& image, int x, int y) {
  const auto* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, ColourTable) {
  struct Case {
    int conn;
    bool light;
    TrayColors expected;
  };
  // The state is held as an int so that a failure message prints it as a number; a std::uint8_t
  // would be streamed as a character.
  const Case cases[] = {
      {2, false, {"#ffffff", "#1c1c1c"}},      {2, true, {"#000000", "#eeeeee"}},
      {1, false, {"#FF9F0A", std::nullopt}},   {1, true, {"#FF9F0A", std::nullopt}},
      {3, false, {"#FF9F0A", std::nullopt}},   {3, true, {"#FF9F0A", std::nullopt}},
      {0, false, {"#a8a8a8", std::nullopt}},   {0, true, {"#6e6e6e", std::nullopt}},
      {4, false, {"#a8a8a8", std::nullopt}},   {4, true, {"#6e6e6e", std::nullopt}},
      {255, false, {"#a8a8a8", std::nullopt}}, {255, true, {"#6e6e6e", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_colors(static_cast<std::uint8_t>(c.conn), c.light), c.expected)
        << "conn " << c.conn << " light " << c.light;
  }
}

TEST(TrayIcon, TemplateCarriesTheDotOnlyWithARingColour) {
  const std::string with_dot = tray_svg("#ffffff", "#1c1c1c");
  EXPECT_NE(
      with_dot.find(
          R"svg(<circle cx="15.2" cy="15.2" r="2.6" fill="#32E17B" stroke="#1c1c1c" stroke-width="1.1"/></svg>)svg"),
      std::string::npos);
  EXPECT_NE(with_dot.find(R"svg(<circle cx="9" cy="9" r="5.2" fill="#ffffff" mask="url(#c)"/>)svg"),
            std::string::npos);
  EXPECT_NE(with_dot.find(R"svg(<use xlink:href="#d" fill="#ffffff"/></g>)svg"), std::string::npos);

  const std::string without = tray_svg("#a8a8a8", std::nullopt);
  // In the template, "15.2" occurs only as the dot's centre, so its absence shows that the whole
  // dot element is gone.
  EXPECT_EQ(without.find("15.2"), std::string::npos);
  EXPECT_NE(without.find("</g></svg>"), std::string::npos);
}

TEST(TrayIcon, UpInTheDarkThemeIsWhiteWithAGreenDot) {
  const TrayImage image = render_tray_icon(2, false);
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  // The corners lie outside every shape; the dot's ring is cut off at the border beside them.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(at(image, x, y), (Pixel{0, 0, 0, 0})) << x << "," << y;
  }
  // The dot's centre (15.2 * 32 / 18 = 27.0).
  EXPECT_EQ(at(image, 27, 27), (Pixel{0x32, 0xE1, 0x7B, 255}));
  // Inside the planet, clear of the ring: solid glyph colour.
  EXPECT_EQ(at(image, 14, 10), (Pixel{255, 255, 255, 255}));

  // Anti-aliased edges of a white glyph convert back to pure white with their alpha kept.
  int partial = 0;
  // The scan stops short of the dot: with its ring it begins at (15.2 - 2.6 - 0.55) * 32 / 18 =
  // 21.4, so no green or dark edge pixel can enter the 20 x 20 area.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      const Pixel p = at(image, x, y);
      if (p.a > 0 && p.a < 255) {
        ++partial;
        EXPECT_EQ(p.r, 255) << x << "," << y;
        EXPECT_EQ(p.g, 255) << x << "," << y;
        EXPECT_EQ(p.b, 255) << x << "," << y;
      }
    }
  }
  // Without a partly transparent pixel the colour checks in the loop would pass without having
  // tested anything.
  EXPECT_GT(partial, 0);
}

TEST(TrayIcon, StatesDrawTheirColoursWithoutADotUnlessUp) {
  EXPECT_EQ(at(render_tray_icon(2, true), 14, 10), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(at(render_tray_icon(2, true), 27, 27), (Pixel{0x32, 0xE1, 0x7B, 255}));
  for (bool light : {false, true}) {
    EXPECT_EQ(at(render_tray_icon(1, light), 14, 10), (Pixel{0xFF, 0x9F, 0x0A, 255}));
    EXPECT_EQ(render_tray_icon(1, light), render_tray_icon(3, light));
    EXPECT_EQ(render_tray_icon(0, light), render_tray_icon(255, light));
    EXPECT_EQ(render_tray_icon(0, light), render_tray_icon(4, light));
    // The dot's centre is clear of the planet and its ring, so zero alpha here means that no dot
    // was drawn.
    EXPECT_EQ(at(render_tray_icon(1, light), 27, 27).a, 0);
  }
  EXPECT_EQ(at(render_tray_icon(0, false), 14, 10), (Pixel{0xa8, 0xa8, 0xa8, 255}));
  EXPECT_EQ(at(render_tray_icon(0, true), 14, 10), (Pixel{0x6e, 0x6e, 0x6e, 255}));
}

TEST(TrayIcon, UnreadableSvgGivesATransparentImage) {
  // A default TrayImage has the full 32 x 32 size with zeroed pixels, so equality covers the size
  // as well as the transparency.
  EXPECT_EQ(render_svg_icon("<svg"), TrayImage{});
  EXPECT_EQ(render_svg_icon(""), TrayImage{});
}

TEST(TrayIcon, Unpremultiply) {
  EXPECT_EQ(unpremultiply(200, 255), 200);
  // Zero alpha must not reach the division.
  EXPECT_EQ(unpremultiply(0, 0), 0);
  EXPECT_EQ(unpremultiply(128, 128), 255);  // 128 / (128/255) + 0.5 = 255.5 -> 255
  EXPECT_EQ(unpremultiply(64, 128), 128);   // 127.5 + 0.5
  EXPECT_EQ(unpremultiply(200, 100), 255);  // clamped
}

}  // namespace
}  // namespace zq::app
