#include "platform/ui/control_rules.h"

#include <algorithm>

namespace platform::ui {
namespace {

int LightenChannel(int channel, int amount) { return channel + amount < 256 ? channel + amount : channel; }
int DarkenChannel(int channel, int amount) { return channel >= amount ? channel - amount : channel; }

}  // namespace

Rgb Lighten(Rgb colour, int amount) {
  return MakeRgb(LightenChannel(RedOf(colour), amount), LightenChannel(GreenOf(colour), amount),
                 LightenChannel(BlueOf(colour), amount));
}

Rgb Darken(Rgb colour, int amount) {
  return MakeRgb(DarkenChannel(RedOf(colour), amount), DarkenChannel(GreenOf(colour), amount),
                 DarkenChannel(BlueOf(colour), amount));
}

BarColours DeriveBarColours(Rgb base, Rgb darkShadow, Rgb shadow) {
  BarColours colours;
  colours.base = base;
  colours.light1 = Lighten(base, kBarColourStep);
  colours.light2 = Lighten(colours.light1, kBarColourStep);
  colours.light3 = Lighten(colours.light2, kBarColourStep);
  colours.dark1 = Darken(base, kBarColourStep);
  colours.dark2 = Darken(colours.dark1, kBarColourStep);
  colours.darkShadow = darkShadow;
  colours.shadow = shadow;
  auto blend = [](int shadowChannel, int darkChannel) { return shadowChannel + (darkChannel - shadowChannel) / 2; };
  colours.shadowBlend = MakeRgb(blend(RedOf(shadow), RedOf(darkShadow)), blend(GreenOf(shadow), GreenOf(darkShadow)),
                                blend(BlueOf(shadow), BlueOf(darkShadow)));
  return colours;
}

int FilledLength(int length, int low, int high, int position, bool striped) {
  if (length <= 0) return 0;
  if (striped) return length;
  if (high <= low) return 0;
  const long long clamped = std::clamp(position, low, high) - static_cast<long long>(low);
  return static_cast<int>(clamped * length / (static_cast<long long>(high) - low));
}

FontStyle ApplyFontStyle(FontStyle current, unsigned flags) {
  if (flags == 0) return {};
  if ((flags & 1) != 0) current.heavy = true;
  if ((flags & 2) != 0) current.italic = true;
  if ((flags & 4) != 0) current.underline = true;
  if ((flags & 8) != 0) current.strikeOut = true;
  if ((flags & 16) != 0) current.antialiased = true;
  return current;
}

}  // namespace platform::ui
