#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

namespace kelvo {
namespace {

// The few entry points of the indicator library we use, declared here so that the program
// neither links against it nor needs its headers.
using AppIndicator = void;
using indicator_new_fn = AppIndicator* (*)(const gchar* id, const gchar* icon_name, int category);
using indicator_set_status_fn = void (*)(AppIndicator*, int status);
using indicator_set_menu_fn = void (*)(AppIndicator*, GtkMenu*);
using indicator_set_icon_theme_path_fn = void (*)(AppIndicator*, const gchar*);
using indicator_set_icon_full_fn = void (*)(AppIndicator*, const gchar* icon_name, const gchar* description);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kTrayId = "main";
constexpr const char* kTooltip = "Kelvo Music";
constexpr const char* kIconName = "kelvo-tray-main";

struct Indicator {
  indicator_new_fn create = nullptr;
  indicator_set_status_fn set_status = nullptr;
  indicator_set_menu_fn set_menu = nullptr;
  indicator_set_icon_theme_path_fn set_icon_theme_path = nullptr;
  indicator_set_icon_full_fn set_icon_full = nullptr;
};

bool load_indicator(Indicator& out) {
  void* lib = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) return false;
  out.create = reinterpret_cast<indicator_new_fn>(dlsym(lib, "app_indicator_new"));
  out.set_status = reinterpret_cast<indicator_set_status_fn>(dlsym(lib, "app_indicator_set_status"));
  out.set_menu = reinterpret_cast<indicator_set_menu_fn>(dlsym(lib, "app_indicator_set_menu"));
  out.set_icon_theme_path =
      reinterpret_cast<indicator_set_icon_theme_path_fn>(dlsym(lib, "app_indicator_set_icon_theme_path"));
  out.set_icon_full = reinterpret_cast<indicator_set_icon_full_fn>(dlsym(lib, "app_indicator_set_icon_full"));
  // The library stays loaded for the whole run: the indicator lives that long.
  return out.create && out.set_status && out.set_menu && out.set_icon_theme_path && out.set_icon_full;
}

TrayActions* g_actions = nullptr;  // main thread only; set once

void on_item_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelvo-tray-item"));
  if (g_actions && id) on_tray_menu_event(*g_actions, id);
}

GtkWidget* new_item(const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(item), "kelvo-tray-item", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
  gtk_widget_show(item);
  return item;
}

// The indicator takes icons by name from a directory: the default window icon goes there as a PNG.
std::string write_icon(const AppConfig& config) {
  const auto size = static_cast<int>(config.default_window_icon_size);
  if (config.default_window_icon.size() != static_cast<std::size_t>(size * size * 4)) return {};
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), "kelvo-music", "tray", nullptr);
  std::string out = dir;
  g_free(dir);
  if (g_mkdir_with_parents(out.c_str(), 0700) != 0) return {};
  GBytes* bytes = g_bytes_new(config.default_window_icon.data(), config.default_window_icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  const std::string file = out + "/" + kIconName + ".png";
  const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return saved ? out : std::string();
}

}  // namespace

bool tray_click_shows_main(const TrayIconEvent& e) {
  return e.kind == TrayIconEvent::Kind::Click && e.button == TrayIconEvent::Button::Left &&
         e.state == TrayIconEvent::State::Up;
}

void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event) {
  if (tray_click_shows_main(event) && actions.show_main) actions.show_main();
}

void on_tray_menu_event(const TrayActions& actions, const std::string& id) {
  if (id == "show") {
    if (actions.show_main) actions.show_main();
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  }
}

std::string build_tray(const AppConfig& config, const TrayActions& actions) {
  if (!g_actions) g_actions = new TrayActions(actions);
  GtkWidget* show = new_item("show", "Show Kelvo Music");
  GtkWidget* quit = new_item("quit", "Quit");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_object_ref_sink(menu);  // held for the whole run, with or without an indicator

  Indicator lib;
  if (!load_indicator(lib)) return {};
  const std::string icon_dir = write_icon(config);
  AppIndicator* indicator = lib.create(kTrayId, icon_dir.empty() ? "" : kIconName, kCategoryApplicationStatus);
  if (!indicator) return "the tray icon could not be created";
  if (!icon_dir.empty()) {
    // The library's stand-in icon (used while no tray host answers) looks for this directory in
    // the default icon theme's search path and reads past the end of that list when it is not
    // there; putting it there first keeps the search inside the list.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
    lib.set_icon_theme_path(indicator, icon_dir.c_str());
    // The indicator protocol has no tooltip; the text goes in as the icon's description.
    lib.set_icon_full(indicator, kIconName, kTooltip);
  }
  lib.set_menu(indicator, GTK_MENU(menu));
  lib.set_status(indicator, kStatusActive);
  return {};
}

}  // namespace kelvo
