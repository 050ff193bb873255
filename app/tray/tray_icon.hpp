#pragma once
// The tray icon: one glyph (a ringed planet) coloured by the connection state, in a shade that
// suits the light or dark theme, with a small green dot while the tunnel is up. Drawn from an SVG
// template and rasterised to 32 x 32.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::app {

inline constexpr int TRAY_ICON_SIZE = 32;

// Rows from top to bottom, 4 bytes a pixel: red, green, blue, alpha, straight (not premultiplied)
// alpha.
struct TrayImage {
  int width = TRAY_ICON_SIZE;
  int height = TRAY_ICON_SIZE;
  std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4> rgba{};

  friend bool operator==(const TrayImage&, const TrayImage&) = default;
};

struct TrayColors {
  std::string_view glyph;
  std::optional<std::string_view> dot_ring;  // present only while the tunnel is up

  friend bool operator==(const TrayColors&, const TrayColors&) = default;
};

// The colours for a connection state byte (0..4; any other value, 255 included, is drawn like
// "disconnected") and the theme.
TrayColors tray_colors(std::uint8_t conn, bool light_theme);

// The template filled with the glyph colour; without a ring colour the dot is left out.
std::string tray_svg(std::string_view glyph, std::optional<std::string_view> dot_ring);

// Never fails: a template that does not parse gives a fully transparent image.
TrayImage render_tray_icon(std::uint8_t conn, bool light_theme);

// Renders any SVG text onto a 32 x 32 image scaled by 32/18 (the template's 18 x 18 view box).
TrayImage render_svg_icon(std::string_view svg);

// Premultiplied to straight alpha, one channel: c / (a / 255) + 0.5, truncated and clamped.
std::uint8_t unpremultiply(std::uint8_t channel, std::uint8_t alpha);

}  // namespace zq::app
