// The shared controls of the client's windows: GTK widgets drawn with cairo,
// which a template names by class.
//   "KsColorStatic": a label that paints its text in colours and font styles
//     of its own (a GtkLabel: the label's text and layout properties apply).
//   "KsLargeTextButton": a button with a large bold caption and a wrapped
//     help text under it, with or without its border (a GtkButton: clicks,
//     focus and keys are the button's; BuilderWindow::SetText and GetText
//     reach its caption).
//   "KsRoundedProgressBar": a progress bar with a rounded, shaded look and a
//     moving striped mode for work whose end cannot be measured (a
//     GtkProgressBar: the fraction and colour helpers of builder_controls.h
//     apply).
// The controls are found by id in a template window; each call answers false
// for an unknown id or a control of another kind. Colours are 0x00BBGGRR
// (control_rules.h). User-interface thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/control_rules.h"
#include "platform/ui/gtk/builder_window.h"

struct _GObject;

namespace platform::ui {

// The system colours the controls start from and draw their edges with.
inline constexpr Rgb kButtonFaceColour = MakeRgb(240, 240, 240);
inline constexpr Rgb kHighlightColour = MakeRgb(0, 120, 215);
inline constexpr Rgb kDarkShadowColour = MakeRgb(105, 105, 105);
inline constexpr Rgb kShadowColour = MakeRgb(160, 160, 160);
inline constexpr Rgb kLightColour = MakeRgb(227, 227, 227);
inline constexpr Rgb kHighlightEdgeColour = MakeRgb(255, 255, 255);

// Makes the three classes known to GTK (BuilderWindow::Create calls it
// before it reads a template). Any number of times.
void RegisterSharedControls();

// The colour static: at first black text on the button face, not
// transparent, no styles. Each change redraws it at once.
bool SetStaticTextColour(BuilderWindow& window, const std::string& id, Rgb colour);
bool SetStaticBackground(BuilderWindow& window, const std::string& id, Rgb colour);
bool SetStaticTransparent(BuilderWindow& window, const std::string& id, bool transparent);
// `flags` as ApplyFontStyle: 1 heavy, 2 italic, 4 underline, 8 strike-out,
// 16 antialiased; set styles stay set, 0 clears them all.
bool SetStaticFontStyle(BuilderWindow& window, const std::string& id, unsigned flags);
struct StaticLook {
  Rgb text = 0;
  Rgb background = 0;
  bool transparent = false;
  FontStyle style;
};
std::optional<StaticLook> StaticLookOf(const BuilderWindow& window, const std::string& id);

// The large-text button's texts, the caption's size in points and its
// border (drawn raised, sunken while pressed, with a focus mark).
bool SetLargeTextButton(BuilderWindow& window, const std::string& id, const std::wstring& caption, int captionPoints,
                        const std::wstring& help, bool bordered);
// For BuilderWindow's texts: whether `object` is a large-text button, and
// its caption.
bool IsLargeTextButton(_GObject* object);
std::wstring LargeTextButtonCaption(_GObject* object);
void SetLargeTextButtonCaption(_GObject* object, const std::wstring& caption);
std::wstring LargeTextButtonHelp(_GObject* object);

// The rounded bar: its base colour (the other colours follow from it, see
// DeriveBarColours); the striped mode fills the whole bar and moves its
// stripes one pixel every 25 ms until it is turned off.
bool IsRoundedProgressBar(_GObject* object);
bool SetRoundedBarColour(_GObject* object, Rgb colour);
bool SetProgressStriped(BuilderWindow& window, const std::string& id, bool striped);
bool IsProgressStriped(const BuilderWindow& window, const std::string& id);
// The stripes' offset, 0 to 19 (tests).
int ProgressStripeOffset(const BuilderWindow& window, const std::string& id);

}  // namespace platform::ui
