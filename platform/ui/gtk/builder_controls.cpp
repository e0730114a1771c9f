#include "platform/ui/gtk/builder_controls.h"

#include <cstdio>

#include "platform/text/codec.h"
#include "platform/ui/gtk/shared_controls.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <gtk/gtk.h>

namespace platform::ui {

namespace {

GtkWidget* WidgetOf(const BuilderWindow& window, const std::string& id) {
  GObject* object = window.Object(id);
  return object != nullptr && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

template <typename Check>
GObject* ObjectOf(const BuilderWindow& window, const std::string& id, Check check) {
  GObject* object = window.Object(id);
  return object != nullptr && check(object) ? object : nullptr;
}

using Handler = std::function<void()>;

void RunHandler(gpointer data) {
  Handler handler = *static_cast<Handler*>(data);  // may replace itself
  if (handler) handler();
}

void DeleteHandler(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }

// Connects `handler` for the window's life, after dropping one connected
// before by this helper for the same signal.
void Connect(GObject* object, const char* signal, GCallback callback, Handler handler) {
  const std::string key = std::string("ks-handler-") + signal;
  if (gpointer old = g_object_get_data(object, key.c_str())) {
    g_signal_handler_disconnect(object, GPOINTER_TO_SIZE(old));
  }
  const gulong id =
      g_signal_connect_data(object, signal, callback, new Handler(std::move(handler)), DeleteHandler, GConnectFlags{});
  g_object_set_data(object, key.c_str(), GSIZE_TO_POINTER(id));
}

void OnSelectionChanged(GtkTreeSelection*, gpointer data) { RunHandler(data); }
void OnDaySelected(GtkCalendar*, gpointer data) { RunHandler(data); }

GtkTreeView* TreeOf(const BuilderWindow& window, const std::string& id) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_TREE_VIEW(o); });
  return object != nullptr ? GTK_TREE_VIEW(object) : nullptr;
}

GtkListStore* StoreOf(GtkTreeView* tree) {
  GtkTreeModel* model = tree != nullptr ? gtk_tree_view_get_model(tree) : nullptr;
  return model != nullptr && GTK_IS_LIST_STORE(model) ? GTK_LIST_STORE(model) : nullptr;
}

}  // namespace

bool SetShown(BuilderWindow& window, const std::string& id, bool shown) {
  GtkWidget* widget = WidgetOf(window, id);
  if (widget == nullptr) return false;
  gtk_widget_set_no_show_all(widget, shown ? FALSE : TRUE);
  if (shown) gtk_widget_show_all(widget);
  else gtk_widget_hide(widget);
  return true;
}

bool IsShown(const BuilderWindow& window, const std::string& id) {
  GtkWidget* widget = WidgetOf(window, id);
  return widget != nullptr && gtk_widget_get_visible(widget) != FALSE;
}

bool ResizeWindow(BuilderWindow& window, int width, int height) {
  GtkWidget* widget = WidgetOf(window, "window");
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return false;
  gtk_window_resize(GTK_WINDOW(widget), width, height);
  return true;
}

WindowRectangle WindowRect(const BuilderWindow& window) {
  WindowRectangle rect;
  GtkWidget* widget = WidgetOf(window, "window");
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return rect;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  rect.top = y;
  rect.left = x;
  rect.bottom = y + height;
  rect.right = x + width;
  return rect;
}

bool SetOwnerWindow(BuilderWindow& window, const BuilderWindow* owner) {
  GtkWidget* widget = WidgetOf(window, "window");
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return false;
  GtkWidget* ownerWidget = owner != nullptr ? WidgetOf(*owner, "window") : nullptr;
  if (ownerWidget != nullptr && GTK_IS_WINDOW(ownerWidget)) {
    gtk_window_set_transient_for(GTK_WINDOW(widget), GTK_WINDOW(ownerWidget));
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_transient_for(GTK_WINDOW(widget), nullptr);
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  }
  return true;
}

bool PutChild(BuilderWindow& window, const std::string& id, GtkWidget* child) {
  GtkWidget* container = WidgetOf(window, id);
  if (container == nullptr || child == nullptr || !GTK_IS_CONTAINER(container)) return false;
  if (GTK_IS_BOX(container)) gtk_box_pack_start(GTK_BOX(container), child, TRUE, TRUE, 0);
  else gtk_container_add(GTK_CONTAINER(container), child);
  gtk_widget_show_all(child);
  return true;
}

bool AddComboText(BuilderWindow& window, const std::string& id, const std::wstring& text) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_COMBO_BOX_TEXT(o); });
  if (object == nullptr) return false;
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(object), text::WideToUtf8(text).c_str());
  return true;
}

int ComboIndex(const BuilderWindow& window, const std::string& id) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_COMBO_BOX(o); });
  return object != nullptr ? gtk_combo_box_get_active(GTK_COMBO_BOX(object)) : -1;
}

bool SetComboIndex(BuilderWindow& window, const std::string& id, int index) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_COMBO_BOX(o); });
  if (object == nullptr) return false;
  gtk_combo_box_set_active(GTK_COMBO_BOX(object), index);
  return true;
}

bool SetProgressFraction(BuilderWindow& window, const std::string& id, double fraction) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_PROGRESS_BAR(o); });
  if (object == nullptr) return false;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(object), fraction < 0 ? 0 : fraction > 1 ? 1 : fraction);
  return true;
}

double ProgressFraction(const BuilderWindow& window, const std::string& id) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_PROGRESS_BAR(o); });
  return object != nullptr ? gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(object)) : 0.0;
}

bool SetProgressColor(BuilderWindow& window, const std::string& id, unsigned colorRef) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_PROGRESS_BAR(o); });
  if (object == nullptr) return false;
  if (SetRoundedBarColour(object, colorRef)) return true;
  char css[160];
  std::snprintf(css, sizeof css, "progress { background-color: #%02x%02x%02x; background-image: none; }",
                colorRef & 0xFF, (colorRef >> 8) & 0xFF, (colorRef >> 16) & 0xFF);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(object));
  // One provider per bar, replaced with each colour.
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(object, "ks-bar-css"));
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(object, "ks-bar-css", provider, g_object_unref);
  }
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  return true;
}

bool SetKeepAbove(BuilderWindow& window) {
  GtkWidget* widget = WidgetOf(window, "window");
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return false;
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  return true;
}

bool SetListRows(BuilderWindow& window, const std::string& id, const std::vector<std::vector<std::wstring>>& rows) {
  GtkListStore* store = StoreOf(TreeOf(window, id));
  if (store == nullptr) return false;
  gtk_list_store_clear(store);
  const int columns = gtk_tree_model_get_n_columns(GTK_TREE_MODEL(store));
  for (const auto& row : rows) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    for (int column = 0; column < columns; ++column) {
      if (gtk_tree_model_get_column_type(GTK_TREE_MODEL(store), column) != G_TYPE_STRING) continue;
      const std::string utf8 =
          static_cast<std::size_t>(column) < row.size() ? text::WideToUtf8(row[static_cast<std::size_t>(column)]) : "";
      gtk_list_store_set(store, &iter, column, utf8.c_str(), -1);
    }
  }
  return true;
}

std::optional<int> SelectedListRow(const BuilderWindow& window, const std::string& id) {
  GtkTreeView* tree = TreeOf(window, id);
  if (tree == nullptr) return std::nullopt;
  GtkTreeModel* model = nullptr;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(tree), &model);
  std::optional<int> first;
  if (rows != nullptr) first = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0];
  g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  return first;
}

bool SelectListRow(BuilderWindow& window, const std::string& id, std::optional<int> row) {
  GtkTreeView* tree = TreeOf(window, id);
  if (tree == nullptr) return false;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(tree);
  if (!row || *row < 0 || *row >= ListRowCount(window, id)) {
    gtk_tree_selection_unselect_all(selection);
    return row == std::nullopt;
  }
  GtkTreePath* path = gtk_tree_path_new_from_indices(*row, -1);
  gtk_tree_selection_select_path(selection, path);
  gtk_tree_view_scroll_to_cell(tree, path, nullptr, FALSE, 0, 0);
  gtk_tree_path_free(path);
  return true;
}

std::vector<std::wstring> ListRowTexts(const BuilderWindow& window, const std::string& id, int row) {
  std::vector<std::wstring> texts;
  GtkListStore* store = StoreOf(TreeOf(window, id));
  GtkTreeIter iter;
  if (store == nullptr || row < 0 || gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, row) == FALSE)
    return texts;
  const int columns = gtk_tree_model_get_n_columns(GTK_TREE_MODEL(store));
  for (int column = 0; column < columns; ++column) {
    if (gtk_tree_model_get_column_type(GTK_TREE_MODEL(store), column) != G_TYPE_STRING) {
      texts.emplace_back();
      continue;
    }
    gchar* value = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store), &iter, column, &value, -1);
    texts.push_back(value != nullptr ? text::Utf8ToWide(value) : std::wstring());
    g_free(value);
  }
  return texts;
}

int ListRowCount(const BuilderWindow& window, const std::string& id) {
  GtkListStore* store = StoreOf(TreeOf(window, id));
  return store != nullptr ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr) : 0;
}

bool OnListSelectionChanged(BuilderWindow& window, const std::string& id, std::function<void()> handler) {
  GtkTreeView* tree = TreeOf(window, id);
  if (tree == nullptr) return false;
  Connect(G_OBJECT(gtk_tree_view_get_selection(tree)), "changed", G_CALLBACK(OnSelectionChanged), std::move(handler));
  return true;
}

std::optional<CalendarDate> GetCalendarDate(const BuilderWindow& window, const std::string& id) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_CALENDAR(o); });
  if (object == nullptr) return std::nullopt;
  guint year = 0, month = 0, day = 0;
  gtk_calendar_get_date(GTK_CALENDAR(object), &year, &month, &day);
  return CalendarDate{static_cast<int>(year), static_cast<int>(month) + 1, static_cast<int>(day)};
}

bool SetCalendarDate(BuilderWindow& window, const std::string& id, CalendarDate date) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_CALENDAR(o); });
  if (object == nullptr || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
  gtk_calendar_select_month(GTK_CALENDAR(object), static_cast<guint>(date.month - 1), static_cast<guint>(date.year));
  gtk_calendar_select_day(GTK_CALENDAR(object), static_cast<guint>(date.day));
  return true;
}

bool OnCalendarDayPicked(BuilderWindow& window, const std::string& id, std::function<void()> handler) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_CALENDAR(o); });
  if (object == nullptr) return false;
  Connect(object, "day-selected", G_CALLBACK(OnDaySelected), std::move(handler));
  return true;
}

bool SetImageFileAtSize(BuilderWindow& window, const std::string& id, const std::filesystem::path& file, int pixels) {
  GObject* object = ObjectOf(window, id, [](GObject* o) { return GTK_IS_IMAGE(o); });
  if (object == nullptr || pixels <= 0) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(file.c_str(), pixels, pixels, nullptr);
  if (pixbuf == nullptr) return false;
  gtk_image_set_from_pixbuf(GTK_IMAGE(object), pixbuf);
  g_object_unref(pixbuf);
  return true;
}

}  // namespace platform::ui
