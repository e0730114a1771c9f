// The shared controls as a template names them, on a virtual display: what
// each draws (read back from the widget's own drawing), the template
// window's close hook in a modal run with and without a handler, and its
// key handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "tests/gui/testing/gui_test_helpers.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace {

using platform::ui::BuilderWindow;
using platform::ui::MakeRgb;
using platform::ui::Rgb;

constexpr const char* kTemplate = R"(<interface>
  <object class="GtkWindow" id="window">
    <property name="title">Kinshield shared controls</property>
    <child>
      <object class="GtkBox">
        <property name="orientation">vertical</property>
        <property name="spacing">8</property>
        <property name="margin">12</property>
        <child><object class="KsColorStatic" id="static"><property name="label">Coloured text</property></object></child>
        <child><object class="KsLargeTextButton" id="large"/></child>
        <child><object class="KsLargeTextButton" id="plain"/></child>
        <child><object class="KsRoundedProgressBar" id="bar"><property name="width-request">300</property></object></child>
        <child><object class="KsRoundedProgressBar" id="striped"/></child>
        <child>
          <object class="KsRoundedProgressBar" id="upright">
            <property name="orientation">vertical</property>
            <property name="height-request">60</property>
            <property name="halign">start</property>
          </object>
        </child>
        <child><object class="GtkButton" id="ok"><property name="label">OK</property></object></child>
      </object>
    </child>
  </object>
</interface>)";

// A widget's own drawing, read back pixel by pixel (0x00RRGGBB).
class Drawing {
 public:
  explicit Drawing(GtkWidget* widget) {
    // A change may have asked for a new layout: it is done first.
    gtk_container_check_resize(GTK_CONTAINER(gtk_widget_get_toplevel(widget)));
    m_width = gtk_widget_get_allocated_width(widget);
    m_height = gtk_widget_get_allocated_height(widget);
    m_surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, m_width, m_height);
    cairo_t* cr = cairo_create(m_surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(m_surface);
  }
  ~Drawing() { cairo_surface_destroy(m_surface); }
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;

  std::uint32_t At(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(m_surface) + y * cairo_image_surface_get_stride(m_surface);
    return *reinterpret_cast<const std::uint32_t*>(row + 4 * x) & 0xFFFFFF;
  }
  bool Holds(std::uint32_t pixel) const {
    for (int y = 0; y < m_height; ++y) {
      for (int x = 0; x < m_width; ++x) {
        if (At(x, y) == pixel) return true;
      }
    }
    return false;
  }
  bool SameAs(const Drawing& other) const {
    for (int y = 0; y < m_height; ++y) {
      for (int x = 0; x < m_width; ++x) {
        if (At(x, y) != other.At(x, y)) return false;
      }
    }
    return true;
  }
  int Width() const { return m_width; }
  int Height() const { return m_height; }

 private:
  int m_width = 0;
  int m_height = 0;
  cairo_surface_t* m_surface = nullptr;
};

std::uint32_t Pixel(Rgb colour) {
  return (static_cast<std::uint32_t>(platform::ui::RedOf(colour)) << 16) |
         (static_cast<std::uint32_t>(platform::ui::GreenOf(colour)) << 8) | platform::ui::BlueOf(colour);
}

GtkWidget* Widget(const BuilderWindow& window, const char* id) { return GTK_WIDGET(window.Object(id)); }

class SharedControlsGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(guitest::OpenTestDisplay()) << guitest::kNoDisplay;
    s_dispatcher = guitest::StartDispatcher();
  }
  static void TearDownTestSuite() { guitest::StopDispatcher(s_dispatcher); }
  void SetUp() override {
    m_window = BuilderWindow::Create(kTemplate, "window");
    ASSERT_NE(m_window, nullptr);
  }
  void ShowAndPaint() {
    m_window->Show();
    ASSERT_TRUE(guitest::PumpFor([&] { return m_window->Xid() != 0; }));
    guitest::LetPaint(300);
  }

  static platform::ui::UiDispatcher* s_dispatcher;
  std::unique_ptr<BuilderWindow> m_window;
};
platform::ui::UiDispatcher* SharedControlsGuiTest::s_dispatcher = nullptr;

TEST_F(SharedControlsGuiTest, EachControlDrawsItsOwnLook) {
  BuilderWindow& w = *m_window;
  const Rgb red = MakeRgb(255, 0, 0);
  const Rgb face = MakeRgb(0, 0, 160);
  ASSERT_TRUE(platform::ui::SetStaticTextColour(w, "static", red));
  ASSERT_TRUE(platform::ui::SetStaticBackground(w, "static", face));
  ASSERT_TRUE(platform::ui::SetStaticFontStyle(w, "static", 1 | 16));
  ASSERT_TRUE(platform::ui::SetLargeTextButton(w, "large", L"Try again", 15, L"Asks the filtering service once more.", true));
  ASSERT_TRUE(platform::ui::SetLargeTextButton(w, "plain", L"What happened?", 15, L"Nothing answered.", false));
  ASSERT_TRUE(platform::ui::SetProgressColor(w, "bar", 0x0076F5));
  ASSERT_TRUE(platform::ui::SetProgressFraction(w, "bar", 0.5));
  ASSERT_TRUE(platform::ui::SetProgressColor(w, "upright", 0x808080));
  ASSERT_TRUE(platform::ui::SetProgressFraction(w, "upright", 0.5));
  ASSERT_TRUE(platform::ui::SetProgressStriped(w, "striped", true));
  // Calls for another kind of control are refused.
  EXPECT_FALSE(platform::ui::SetStaticTextColour(w, "large", red));
  EXPECT_FALSE(platform::ui::SetLargeTextButton(w, "static", L"x", 15, L"y", true));
  EXPECT_FALSE(platform::ui::SetProgressStriped(w, "ok", true));
  ShowAndPaint();
  const auto shot = guitest::ShotsFolder() / "shared-controls.png";
  EXPECT_TRUE(w.SaveScreenshot(shot)) << shot;

  {
    SCOPED_TRACE("the colour static: its text colour on its own face, which transparency leaves out");
    const Drawing drawn(Widget(w, "static"));
    EXPECT_EQ(drawn.At(drawn.Width() - 1, drawn.Height() - 1), Pixel(face));
    EXPECT_TRUE(drawn.Holds(Pixel(red)));
    ASSERT_TRUE(platform::ui::SetStaticTransparent(w, "static", true));
    const Drawing clear(Widget(w, "static"));
    EXPECT_NE(clear.At(clear.Width() - 1, clear.Height() - 1), Pixel(face));
    EXPECT_TRUE(clear.Holds(Pixel(red)));
    const auto look = platform::ui::StaticLookOf(w, "static");
    ASSERT_TRUE(look.has_value());
    EXPECT_TRUE(look->style.heavy && look->style.antialiased && look->transparent);
  }
  {
    SCOPED_TRACE("the large-text button: a raised border or none, the caption above its help");
    EXPECT_EQ(w.GetText("large"), L"Try again");
    EXPECT_EQ(platform::ui::LargeTextButtonHelp(w.Object("large")), L"Asks the filtering service once more.");
    const Drawing bordered(Widget(w, "large"));
    const Drawing plain(Widget(w, "plain"));
    EXPECT_EQ(bordered.At(0, 0), Pixel(platform::ui::kLightColour));
    EXPECT_EQ(bordered.At(bordered.Width() - 1, bordered.Height() - 1), Pixel(platform::ui::kDarkShadowColour));
    EXPECT_EQ(plain.At(0, 0), Pixel(platform::ui::kButtonFaceColour));
    EXPECT_TRUE(bordered.Holds(0x000000));
    // A larger caption makes a taller button.
    int before = 0;
    gtk_widget_get_preferred_height_for_width(Widget(w, "large"), 380, nullptr, &before);
    ASSERT_TRUE(platform::ui::SetLargeTextButton(w, "large", L"Try again", 30, L"Asks once more.", true));
    int after = 0;
    gtk_widget_get_preferred_height_for_width(Widget(w, "large"), 380, nullptr, &after);
    EXPECT_GT(after, before);
  }
  {
    SCOPED_TRACE("the rounded bar: the position's share filled, nothing at the low end, all at the high end");
    const platform::ui::BarColours colours = platform::ui::DeriveBarColours(
        MakeRgb(0xF5, 0x76, 0x00), platform::ui::kDarkShadowColour, platform::ui::kShadowColour);
    const struct {
      double fraction;
      bool leftFilled, rightFilled;
    } cases[] = {{0.0, false, false}, {0.5, true, false}, {1.0, true, true}};
    for (const auto& c : cases) {
      ASSERT_TRUE(platform::ui::SetProgressFraction(w, "bar", c.fraction));
      const Drawing bar(Widget(w, "bar"));
      const int middle = bar.Height() / 2;
      EXPECT_EQ(bar.At(bar.Width() / 4, middle) == Pixel(colours.light3), c.leftFilled) << c.fraction;
      EXPECT_EQ(bar.At(bar.Width() * 3 / 4, middle) == Pixel(colours.light3), c.rightFilled) << c.fraction;
      EXPECT_EQ(bar.At(0, 0), Pixel(platform::ui::kButtonFaceColour)) << "a rounded corner";
    }
    // Upright: filled from the bottom.
    const platform::ui::BarColours grey = platform::ui::DeriveBarColours(
        MakeRgb(0x80, 0x80, 0x80), platform::ui::kDarkShadowColour, platform::ui::kShadowColour);
    const Drawing upright(Widget(w, "upright"));
    EXPECT_EQ(upright.At(upright.Width() / 2, upright.Height() * 3 / 4), Pixel(grey.light3));
    EXPECT_EQ(upright.At(upright.Width() / 2, upright.Height() / 4), Pixel(platform::ui::kButtonFaceColour));
  }
  {
    SCOPED_TRACE("the striped mode: the whole bar, its stripes moving on the loop's timer until turned off");
    EXPECT_TRUE(platform::ui::IsProgressStriped(w, "striped"));
    const Drawing first(Widget(w, "striped"));
    const int offset = platform::ui::ProgressStripeOffset(w, "striped");
    ASSERT_TRUE(guitest::PumpFor([&] { return platform::ui::ProgressStripeOffset(w, "striped") != offset; }));
    const Drawing moved(Widget(w, "striped"));
    EXPECT_FALSE(first.SameAs(moved));
    ASSERT_TRUE(platform::ui::SetProgressStriped(w, "striped", false));
    EXPECT_FALSE(platform::ui::IsProgressStriped(w, "striped"));
    const Drawing still(Widget(w, "striped"));
    EXPECT_EQ(still.At(still.Width() / 2, still.Height() / 2), Pixel(platform::ui::kButtonFaceColour))
        << "a bar at position 0 without stripes is empty";
  }
}

// The close box: without a handler it ends a modal run with the closed
// answer; with one, only the handler decides, and the run goes on until it
// ends it.
TEST_F(SharedControlsGuiTest, TheCloseHookDecidesAModalRunOnlyWhenSet) {
  GtkWindow* gtkWindow = GTK_WINDOW(Widget(*m_window, "window"));
  s_dispatcher->Post([gtkWindow] { gtk_window_close(gtkWindow); });
  EXPECT_EQ(m_window->RunModal(-1), -1);
  EXPECT_FALSE(m_window->IsVisible());

  int closes = 0;
  m_window->OnClose([&] {
    if (++closes == 2) m_window->EndModal(5);
  });
  s_dispatcher->Post([gtkWindow] { gtk_window_close(gtkWindow); });
  s_dispatcher->Post([gtkWindow] { gtk_window_close(gtkWindow); });
  EXPECT_EQ(m_window->RunModal(-1), 5);
  EXPECT_EQ(closes, 2);

  // A window shown without a modal run stays shown: its owner acts.
  m_window->Show();
  s_dispatcher->Post([gtkWindow] { gtk_window_close(gtkWindow); });
  ASSERT_TRUE(guitest::PumpFor([&] { return closes == 3; }));
  EXPECT_TRUE(m_window->IsVisible());
}

// The window's key handler hears each key with whether Ctrl is held before
// the controls do, and swallows what it answers true for; one set later
// replaces the one before.
TEST_F(SharedControlsGuiTest, TheKeyHandlerHearsCtrlAndTheLastOneSetServes) {
  ShowAndPaint();
  std::vector<std::pair<unsigned, bool>> replaced, heard;
  m_window->OnKeyPress([&](unsigned key, bool control) {
    replaced.emplace_back(key, control);
    return true;
  });
  m_window->OnKeyPress([&](unsigned key, bool control) {
    heard.emplace_back(key, control);
    return key == platform::ui::kKeyEscape;
  });
  GtkWidget* window = Widget(*m_window, "window");
  const struct {
    unsigned key;
    unsigned state;
  } keys[] = {{platform::ui::kKeyEscape, 0}, {platform::ui::kKeyF5, GDK_CONTROL_MASK}, {'a', GDK_SHIFT_MASK}};
  bool escapeSwallowed = false;
  for (const auto& k : keys) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = k.key;
    event->key.state = k.state;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool swallowed = gtk_widget_event(window, event) != FALSE;
    if (k.key == platform::ui::kKeyEscape) escapeSwallowed = swallowed;
    gdk_event_free(event);
  }
  EXPECT_TRUE(escapeSwallowed);
  EXPECT_TRUE(replaced.empty());
  const std::vector<std::pair<unsigned, bool>> expected = {
      {platform::ui::kKeyEscape, false}, {platform::ui::kKeyF5, true}, {'a', false}};
  EXPECT_EQ(heard, expected);
}

}  // namespace
