// The rules of the shared controls (gtk/shared_controls.h), kept apart from
// their drawing: the colour steps of the rounded progress bar, the share of
// the bar that is filled, its stripe, and the font styles of the coloured
// text.
#pragma once

#include <cstdint>

namespace platform::ui {

// An RGB colour as 0x00BBGGRR, as the windows name colours.
using Rgb = std::uint32_t;
inline constexpr Rgb MakeRgb(int r, int g, int b) {
  return static_cast<Rgb>(r & 0xFF) | (static_cast<Rgb>(g & 0xFF) << 8) | (static_cast<Rgb>(b & 0xFF) << 16);
}
inline constexpr int RedOf(Rgb c) { return static_cast<int>(c & 0xFF); }
inline constexpr int GreenOf(Rgb c) { return static_cast<int>((c >> 8) & 0xFF); }
inline constexpr int BlueOf(Rgb c) { return static_cast<int>((c >> 16) & 0xFF); }

// Each channel gains `amount` unless that would pass 255 (then it stays).
Rgb Lighten(Rgb colour, int amount);
// Each channel of at least `amount` loses it; smaller ones stay.
Rgb Darken(Rgb colour, int amount);

// The colours of the rounded bar, from its base colour and the system's
// dark and ordinary shadows.
struct BarColours {
  Rgb base = 0;
  Rgb light1 = 0, light2 = 0, light3 = 0;
  Rgb dark1 = 0, dark2 = 0;
  Rgb darkShadow = 0, shadow = 0;
  // Every channel: the shadow's plus half the difference to the dark
  // shadow's.
  Rgb shadowBlend = 0;
};
inline constexpr int kBarColourStep = 20;
BarColours DeriveBarColours(Rgb base, Rgb darkShadow, Rgb shadow);

// The filled part of a bar `length` pixels long: the position's share of
// the range (none at the low end, all at the high end; clamped); the whole
// bar while striped.
int FilledLength(int length, int low, int high, int position, bool striped);

// The stripes: one every 20 pixels, moved on one pixel every 25 ms.
inline constexpr int kStripePeriod = 20;
inline constexpr int kStripeTimerMs = 25;
inline constexpr int NextStripeOffset(int offset) { return offset + 1 >= kStripePeriod ? 0 : offset + 1; }

// The coloured text's styles: 1 heavy, 2 italic, 4 underline, 8 strike-out,
// 16 antialiased. Each set bit adds its style; 0 clears them all.
struct FontStyle {
  bool heavy = false;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  bool antialiased = false;
};
FontStyle ApplyFontStyle(FontStyle current, unsigned flags);

}  // namespace platform::ui
