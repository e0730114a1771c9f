#include "platform/ui/gtk/shared_controls.h"

#include <algorithm>

#include "platform/text/codec.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace platform::ui {
namespace {

void SetSource(cairo_t* cr, Rgb colour) {
  cairo_set_source_rgb(cr, RedOf(colour) / 255.0, GreenOf(colour) / 255.0, BlueOf(colour) / 255.0);
}

// One pixel-exact rectangle.
void Fill(cairo_t* cr, Rgb colour, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  SetSource(cr, colour);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
}

PangoAttribute* Colour(Rgb colour) {
  return pango_attr_foreground_new(static_cast<guint16>(RedOf(colour) * 257), static_cast<guint16>(GreenOf(colour) * 257),
                                   static_cast<guint16>(BlueOf(colour) * 257));
}

// ---- the colour static ----------------------------------------------------

struct KsColorStatic {
  GtkLabel parent;
  Rgb text;
  Rgb background;
  // Until a colour is given the face is the theme's, as the window's.
  bool ownBackground;
  bool transparent;
  FontStyle style;
  // What the template gave the label, under the static's own.
  PangoAttrList* templateAttributes;
  bool templateRead;
};
struct KsColorStaticClass {
  GtkLabelClass parent;
};

G_DEFINE_TYPE(KsColorStatic, ks_color_static, GTK_TYPE_LABEL)

#define KS_COLOR_STATIC(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ks_color_static_get_type(), KsColorStatic))
#define KS_IS_COLOR_STATIC(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), ks_color_static_get_type()))

void ApplyStaticLook(KsColorStatic* self) {
  GtkLabel* label = GTK_LABEL(self);
  if (!self->templateRead) {
    self->templateRead = true;
    if (PangoAttrList* given = gtk_label_get_attributes(label)) self->templateAttributes = pango_attr_list_copy(given);
  }
  PangoAttrList* list =
      self->templateAttributes != nullptr ? pango_attr_list_copy(self->templateAttributes) : pango_attr_list_new();
  // A style not set leaves the template's own look (a link's underline, a
  // caption's weight).
  pango_attr_list_change(list, Colour(self->text));
  if (self->style.heavy) pango_attr_list_change(list, pango_attr_weight_new(PANGO_WEIGHT_HEAVY));
  if (self->style.italic) pango_attr_list_change(list, pango_attr_style_new(PANGO_STYLE_ITALIC));
  if (self->style.underline) pango_attr_list_change(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (self->style.strikeOut) pango_attr_list_change(list, pango_attr_strikethrough_new(TRUE));
  gtk_label_set_attributes(label, list);
  pango_attr_list_unref(list);
  // Antialiased when asked, else the screen's own quality.
  cairo_font_options_t* options = nullptr;
  if (self->style.antialiased) {
    options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  }
  gtk_widget_set_font_options(GTK_WIDGET(self), options);
  if (options != nullptr) cairo_font_options_destroy(options);
  gtk_widget_queue_draw(GTK_WIDGET(self));
}

gboolean ColorStaticDraw(GtkWidget* widget, cairo_t* cr) {
  KsColorStatic* self = KS_COLOR_STATIC(widget);
  if (!self->transparent && self->ownBackground) {
    Fill(cr, self->background, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  }
  return GTK_WIDGET_CLASS(ks_color_static_parent_class)->draw(widget, cr);
}

void ColorStaticFinalize(GObject* object) {
  KsColorStatic* self = KS_COLOR_STATIC(object);
  if (self->templateAttributes != nullptr) pango_attr_list_unref(self->templateAttributes);
  G_OBJECT_CLASS(ks_color_static_parent_class)->finalize(object);
}

void ks_color_static_class_init(KsColorStaticClass* klass) {
  GTK_WIDGET_CLASS(klass)->draw = ColorStaticDraw;
  G_OBJECT_CLASS(klass)->finalize = ColorStaticFinalize;
}

void ks_color_static_init(KsColorStatic* self) {
  self->text = MakeRgb(0, 0, 0);
  self->background = kButtonFaceColour;
  self->ownBackground = false;
  self->transparent = false;
  self->style = FontStyle{};
  self->templateAttributes = nullptr;
  self->templateRead = false;
  gtk_label_set_xalign(GTK_LABEL(self), 0);
  gtk_label_set_yalign(GTK_LABEL(self), 0);
}

// ---- the large-text button ------------------------------------------------

struct KsLargeTextButton {
  GtkButton parent;
  std::string* caption;
  std::string* help;
  int captionPoints;
  bool bordered;
};
struct KsLargeTextButtonClass {
  GtkButtonClass parent;
};

G_DEFINE_TYPE(KsLargeTextButton, ks_large_text_button, GTK_TYPE_BUTTON)

#define KS_LARGE_TEXT_BUTTON(o) (G_TYPE_CHECK_INSTANCE_CAST((o), ks_large_text_button_get_type(), KsLargeTextButton))
#define KS_IS_LARGE_TEXT_BUTTON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), ks_large_text_button_get_type()))

constexpr int kCaptionLeft = 5;
constexpr int kCaptionTop = 3;
constexpr int kHelpIndent = 3;
constexpr int kHelpGap = 3;
constexpr int kHelpRightGap = 3;
constexpr int kFocusInset = 3;
constexpr int kLargeButtonWidth = 380;

// The caption's height in pixels: its points at the screen's resolution.
int CaptionPixels(GtkWidget* widget, int points) {
  double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
  if (dpi <= 0) dpi = 96;
  return std::max(1, static_cast<int>(points * dpi / 72.0 + 0.5));
}

PangoLayout* CaptionLayout(GtkWidget* widget, const KsLargeTextButton* self) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, self->caption->c_str());
  PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(pango_layout_get_context(layout)));
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  pango_font_description_set_absolute_size(font, CaptionPixels(widget, self->captionPoints) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  return layout;
}

PangoLayout* HelpLayout(GtkWidget* widget, const KsLargeTextButton* self, int width) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, self->help->c_str());
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_width(layout, std::max(1, width - kCaptionLeft - kHelpIndent - kHelpRightGap) * PANGO_SCALE);
  return layout;
}

int HelpTop(GtkWidget* widget, const KsLargeTextButton* self) {
  return kCaptionTop + CaptionPixels(widget, self->captionPoints) + kHelpGap;
}

int LargeButtonHeight(GtkWidget* widget, const KsLargeTextButton* self, int width) {
  PangoLayout* help = HelpLayout(widget, self, width);
  int helpHeight = 0;
  pango_layout_get_pixel_size(help, nullptr, &helpHeight);
  g_object_unref(help);
  PangoLayout* caption = CaptionLayout(widget, self);
  int captionHeight = 0;
  pango_layout_get_pixel_size(caption, nullptr, &captionHeight);
  g_object_unref(caption);
  const int captionBottom = kCaptionTop + captionHeight;
  return std::max(captionBottom, HelpTop(widget, self) + helpHeight) + kFocusInset + 3;
}

// A raised edge (or sunken, swapped): light above and left, dark below and
// right, two pixels deep.
void DrawEdge(cairo_t* cr, int width, int height, bool sunken) {
  const Rgb outerLight = sunken ? kDarkShadowColour : kLightColour;
  const Rgb innerLight = sunken ? kShadowColour : kHighlightEdgeColour;
  const Rgb outerDark = sunken ? kHighlightEdgeColour : kDarkShadowColour;
  const Rgb innerDark = sunken ? kLightColour : kShadowColour;
  Fill(cr, outerLight, 0, 0, width, 1);
  Fill(cr, outerLight, 0, 0, 1, height);
  Fill(cr, innerLight, 1, 1, width - 2, 1);
  Fill(cr, innerLight, 1, 1, 1, height - 2);
  Fill(cr, outerDark, 0, height - 1, width, 1);
  Fill(cr, outerDark, width - 1, 0, 1, height);
  Fill(cr, innerDark, 1, height - 2, width - 2, 1);
  Fill(cr, innerDark, width - 2, 1, 1, height - 2);
}

gboolean LargeButtonDraw(GtkWidget* widget, cairo_t* cr) {
  KsLargeTextButton* self = KS_LARGE_TEXT_BUTTON(widget);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  Fill(cr, kButtonFaceColour, 0, 0, width, height);
  const bool pressed = (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE) != 0;
  if (self->bordered) DrawEdge(cr, width, height, pressed);
  SetSource(cr, MakeRgb(0, 0, 0));
  PangoLayout* caption = CaptionLayout(widget, self);
  cairo_move_to(cr, kCaptionLeft, kCaptionTop);
  pango_cairo_show_layout(cr, caption);
  g_object_unref(caption);
  PangoLayout* help = HelpLayout(widget, self, width);
  cairo_move_to(cr, kCaptionLeft + kHelpIndent, HelpTop(widget, self));
  pango_cairo_show_layout(cr, help);
  g_object_unref(help);
  if (self->bordered && gtk_widget_has_focus(widget)) {
    static const double dash[] = {1.0};
    SetSource(cr, MakeRgb(0, 0, 0));
    cairo_set_line_width(cr, 1);
    cairo_set_dash(cr, dash, 1, 0);
    cairo_rectangle(cr, kFocusInset + 0.5, kFocusInset + 0.5, width - 2 * kFocusInset - 1, height - 2 * kFocusInset - 1);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
  return FALSE;
}

void LargeButtonPreferredWidth(GtkWidget* widget, int* minimum, int* natural) {
  KsLargeTextButton* self = KS_LARGE_TEXT_BUTTON(widget);
  PangoLayout* caption = CaptionLayout(widget, self);
  int captionWidth = 0;
  pango_layout_get_pixel_size(caption, &captionWidth, nullptr);
  g_object_unref(caption);
  const int least = captionWidth + 2 * kCaptionLeft;
  *minimum = least;
  *natural = std::max(least, kLargeButtonWidth);
}

void LargeButtonHeightForWidth(GtkWidget* widget, int width, int* minimum, int* natural) {
  *minimum = *natural = LargeButtonHeight(widget, KS_LARGE_TEXT_BUTTON(widget), width);
}

void LargeButtonPreferredHeight(GtkWidget* widget, int* minimum, int* natural) {
  int least = 0;
  int wanted = 0;
  LargeButtonPreferredWidth(widget, &least, &wanted);
  LargeButtonHeightForWidth(widget, wanted, minimum, natural);
}

GtkSizeRequestMode LargeButtonRequestMode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void LargeButtonFinalize(GObject* object) {
  KsLargeTextButton* self = KS_LARGE_TEXT_BUTTON(object);
  delete self->caption;
  delete self->help;
  G_OBJECT_CLASS(ks_large_text_button_parent_class)->finalize(object);
}

void ks_large_text_button_class_init(KsLargeTextButtonClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->draw = LargeButtonDraw;
  widget->get_preferred_width = LargeButtonPreferredWidth;
  widget->get_preferred_height = LargeButtonPreferredHeight;
  widget->get_preferred_height_for_width = LargeButtonHeightForWidth;
  widget->get_request_mode = LargeButtonRequestMode;
  G_OBJECT_CLASS(klass)->finalize = LargeButtonFinalize;
}

void ks_large_text_button_init(KsLargeTextButton* self) {
  self->caption = new std::string("Caption");
  self->help = new std::string("Help");
  self->captionPoints = 20;
  self->bordered = true;
}

// ---- the rounded progress bar -----------------------------------------------

struct KsRoundedProgressBar {
  GtkProgressBar parent;
  BarColours colours;
  bool striped;
  int stripeOffset;
  guint stripeTimer;
};
struct KsRoundedProgressBarClass {
  GtkProgressBarClass parent;
};

G_DEFINE_TYPE(KsRoundedProgressBar, ks_rounded_progress_bar, GTK_TYPE_PROGRESS_BAR)

#define KS_ROUNDED_PROGRESS_BAR(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), ks_rounded_progress_bar_get_type(), KsRoundedProgressBar))
#define KS_IS_ROUNDED_PROGRESS_BAR(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), ks_rounded_progress_bar_get_type()))

constexpr int kBarThickness = 16;
// The fraction as the bar's position in a range fine enough for a pixel.
constexpr int kBarRange = 10000;

// The filled part: light inside, lighter above, darker below, with its
// corner pixels left out so that it looks round.
void DrawRoundedPart(cairo_t* cr, const BarColours& c, int x, int y, int width, int height) {
  Fill(cr, c.light3, x, y, width, height);
  if (width < 3 || height < 3) return;
  Fill(cr, c.light2, x + 1, y, width - 2, 1);
  Fill(cr, c.light1, x + 1, y + 1, width - 2, 1);
  Fill(cr, c.base, x, y + 1, 1, height - 2);
  Fill(cr, c.dark1, x + width - 1, y + 1, 1, height - 2);
  if (height >= 6) Fill(cr, c.dark1, x + 1, y + height - 3, width - 2, 1);
  Fill(cr, c.dark2, x + 1, y + height - 2, width - 2, 1);
  Fill(cr, c.shadowBlend, x + 1, y + height - 1, width - 2, 1);
  // The corners: the face shows through the outer ones, the inner ones
  // soften the turn.
  Fill(cr, kButtonFaceColour, x, y, 1, 1);
  Fill(cr, kButtonFaceColour, x + width - 1, y, 1, 1);
  Fill(cr, kButtonFaceColour, x, y + height - 1, 1, 1);
  Fill(cr, kButtonFaceColour, x + width - 1, y + height - 1, 1, 1);
  Fill(cr, c.light1, x + 1, y + 1, 1, 1);
  Fill(cr, c.dark2, x + width - 2, y + height - 2, 1, 1);
}

// Diagonal bands every stripe period, moved by the offset; each band is a
// run of parallel lines, darker then lighter.
void DrawStripes(cairo_t* cr, const BarColours& c, int x, int y, int width, int height, int offset) {
  if (width < 5 || height < 5) return;
  cairo_save(cr);
  cairo_rectangle(cr, x + 1, y + 2, width - 2, height - 4);
  cairo_clip(cr);
  cairo_set_line_width(cr, 1);
  for (int start = x - height - kStripePeriod + offset; start < x + width; start += kStripePeriod) {
    for (int line = 0; line < kStripePeriod / 2; ++line) {
      SetSource(cr, line < kStripePeriod / 4 ? c.dark1 : c.light1);
      cairo_move_to(cr, start + line + 0.5, y + height);
      cairo_line_to(cr, start + line + height + 0.5, y);
      cairo_stroke(cr);
    }
  }
  cairo_restore(cr);
}

gboolean RoundedBarDraw(GtkWidget* widget, cairo_t* cr) {
  KsRoundedProgressBar* self = KS_ROUNDED_PROGRESS_BAR(widget);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  // Drawn whole into a picture first, then shown in one piece.
  cairo_surface_t* picture = cairo_surface_create_similar_image(cairo_get_target(cr), CAIRO_FORMAT_RGB24,
                                                                std::max(1, width), std::max(1, height));
  cairo_t* pc = cairo_create(picture);
  cairo_set_antialias(pc, CAIRO_ANTIALIAS_NONE);
  Fill(pc, kButtonFaceColour, 0, 0, width, height);
  const bool vertical = gtk_orientable_get_orientation(GTK_ORIENTABLE(widget)) == GTK_ORIENTATION_VERTICAL;
  const int position = static_cast<int>(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget)) * kBarRange + 0.5);
  const int filled = FilledLength(vertical ? height : width, 0, kBarRange, position, self->striped);
  if (vertical) {
    if (filled > 0 && filled < 4) {
      Fill(pc, self->colours.base, 0, height - filled, width, filled);
      SetSource(pc, self->colours.dark1);
      cairo_set_line_width(pc, 1);
      cairo_rectangle(pc, 0.5, height - filled + 0.5, width - 1, filled - 1);
      cairo_stroke(pc);
    } else if (filled > 0) {
      DrawRoundedPart(pc, self->colours, 0, height - filled, width, filled);
    }
  } else if (filled > 0) {
    DrawRoundedPart(pc, self->colours, 0, 0, filled, height);
  }
  if (self->striped) DrawStripes(pc, self->colours, 0, 0, width, height, self->stripeOffset);
  cairo_destroy(pc);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(picture);
  return FALSE;
}

void RoundedBarMinimumSize(GtkWidget* widget, GtkOrientation along, int* minimum, int* natural) {
  const bool vertical = gtk_orientable_get_orientation(GTK_ORIENTABLE(widget)) == GTK_ORIENTATION_VERTICAL;
  const bool length = (along == GTK_ORIENTATION_HORIZONTAL) != vertical;
  *minimum = length ? 20 : kBarThickness;
  *natural = length ? 150 : kBarThickness;
}
void RoundedBarPreferredWidth(GtkWidget* widget, int* minimum, int* natural) {
  RoundedBarMinimumSize(widget, GTK_ORIENTATION_HORIZONTAL, minimum, natural);
}
void RoundedBarPreferredHeight(GtkWidget* widget, int* minimum, int* natural) {
  RoundedBarMinimumSize(widget, GTK_ORIENTATION_VERTICAL, minimum, natural);
}

gboolean StripeTick(gpointer data) {
  KsRoundedProgressBar* self = KS_ROUNDED_PROGRESS_BAR(data);
  self->stripeOffset = NextStripeOffset(self->stripeOffset);
  gtk_widget_queue_draw(GTK_WIDGET(self));
  return G_SOURCE_CONTINUE;
}

void StopStripes(KsRoundedProgressBar* self) {
  if (self->stripeTimer != 0) g_source_remove(self->stripeTimer);
  self->stripeTimer = 0;
}

void RoundedBarDispose(GObject* object) {
  StopStripes(KS_ROUNDED_PROGRESS_BAR(object));
  G_OBJECT_CLASS(ks_rounded_progress_bar_parent_class)->dispose(object);
}

void ks_rounded_progress_bar_class_init(KsRoundedProgressBarClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->draw = RoundedBarDraw;
  widget->get_preferred_width = RoundedBarPreferredWidth;
  widget->get_preferred_height = RoundedBarPreferredHeight;
  G_OBJECT_CLASS(klass)->dispose = RoundedBarDispose;
}

void ks_rounded_progress_bar_init(KsRoundedProgressBar* self) {
  self->colours = DeriveBarColours(kHighlightColour, kDarkShadowColour, kShadowColour);
  self->striped = false;
  self->stripeOffset = 0;
  self->stripeTimer = 0;
}

// ---- finding them -----------------------------------------------------------

KsColorStatic* StaticOf(const BuilderWindow& window, const std::string& id) {
  GObject* object = window.Object(id);
  return object != nullptr && KS_IS_COLOR_STATIC(object) ? KS_COLOR_STATIC(object) : nullptr;
}

KsRoundedProgressBar* BarOf(const BuilderWindow& window, const std::string& id) {
  GObject* object = window.Object(id);
  return object != nullptr && KS_IS_ROUNDED_PROGRESS_BAR(object) ? KS_ROUNDED_PROGRESS_BAR(object) : nullptr;
}

// Changes a colour static and redraws it at once.
template <typename Change>
bool ChangeStatic(BuilderWindow& window, const std::string& id, Change change) {
  KsColorStatic* self = StaticOf(window, id);
  if (self == nullptr) return false;
  change(*self);
  ApplyStaticLook(self);
  return true;
}

}  // namespace

void RegisterSharedControls() {
  g_type_ensure(ks_color_static_get_type());
  g_type_ensure(ks_large_text_button_get_type());
  g_type_ensure(ks_rounded_progress_bar_get_type());
}

bool SetStaticTextColour(BuilderWindow& window, const std::string& id, Rgb colour) {
  return ChangeStatic(window, id, [colour](KsColorStatic& s) { s.text = colour; });
}

bool SetStaticBackground(BuilderWindow& window, const std::string& id, Rgb colour) {
  return ChangeStatic(window, id, [colour](KsColorStatic& s) {
    s.background = colour;
    s.ownBackground = true;
  });
}

bool SetStaticTransparent(BuilderWindow& window, const std::string& id, bool transparent) {
  return ChangeStatic(window, id, [transparent](KsColorStatic& s) { s.transparent = transparent; });
}

bool SetStaticFontStyle(BuilderWindow& window, const std::string& id, unsigned flags) {
  return ChangeStatic(window, id, [flags](KsColorStatic& s) { s.style = ApplyFontStyle(s.style, flags); });
}

std::optional<StaticLook> StaticLookOf(const BuilderWindow& window, const std::string& id) {
  const KsColorStatic* self = StaticOf(window, id);
  if (self == nullptr) return std::nullopt;
  return StaticLook{self->text, self->background, self->transparent, self->style};
}

bool SetLargeTextButton(BuilderWindow& window, const std::string& id, const std::wstring& caption, int captionPoints,
                        const std::wstring& help, bool bordered) {
  GObject* object = window.Object(id);
  if (!IsLargeTextButton(object)) return false;
  KsLargeTextButton* self = KS_LARGE_TEXT_BUTTON(object);
  *self->caption = text::WideToUtf8(caption);
  *self->help = text::WideToUtf8(help);
  self->captionPoints = std::clamp(captionPoints, 1, 200);
  self->bordered = bordered;
  gtk_widget_queue_resize(GTK_WIDGET(self));
  return true;
}

bool IsLargeTextButton(GObject* object) { return object != nullptr && KS_IS_LARGE_TEXT_BUTTON(object); }

std::wstring LargeTextButtonCaption(GObject* object) {
  return IsLargeTextButton(object) ? text::Utf8ToWide(*KS_LARGE_TEXT_BUTTON(object)->caption) : std::wstring();
}

void SetLargeTextButtonCaption(GObject* object, const std::wstring& caption) {
  if (!IsLargeTextButton(object)) return;
  *KS_LARGE_TEXT_BUTTON(object)->caption = text::WideToUtf8(caption);
  gtk_widget_queue_resize(GTK_WIDGET(object));
}

std::wstring LargeTextButtonHelp(GObject* object) {
  return IsLargeTextButton(object) ? text::Utf8ToWide(*KS_LARGE_TEXT_BUTTON(object)->help) : std::wstring();
}

bool IsRoundedProgressBar(GObject* object) { return object != nullptr && KS_IS_ROUNDED_PROGRESS_BAR(object); }

bool SetRoundedBarColour(GObject* object, Rgb colour) {
  if (!IsRoundedProgressBar(object)) return false;
  KsRoundedProgressBar* self = KS_ROUNDED_PROGRESS_BAR(object);
  self->colours = DeriveBarColours(colour, kDarkShadowColour, kShadowColour);
  gtk_widget_queue_draw(GTK_WIDGET(self));
  return true;
}

bool SetProgressStriped(BuilderWindow& window, const std::string& id, bool striped) {
  KsRoundedProgressBar* self = BarOf(window, id);
  if (self == nullptr) return false;
  StopStripes(self);
  self->striped = striped;
  if (striped) {
    self->stripeOffset = 0;
    self->stripeTimer = g_timeout_add(kStripeTimerMs, StripeTick, self);
  }
  gtk_widget_queue_draw(GTK_WIDGET(self));
  return true;
}

bool IsProgressStriped(const BuilderWindow& window, const std::string& id) {
  const KsRoundedProgressBar* self = BarOf(window, id);
  return self != nullptr && self->striped;
}

int ProgressStripeOffset(const BuilderWindow& window, const std::string& id) {
  const KsRoundedProgressBar* self = BarOf(window, id);
  return self != nullptr ? self->stripeOffset : 0;
}

}  // namespace platform::ui
