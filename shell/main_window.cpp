#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_scheme.hpp"

namespace kelvo {
namespace {

// Set on every page the shell loads, so the web application knows it runs inside the shell.
constexpr const char* kMarkerScript = "window.__KELVO_SHELL__ = true;";

WebKitUserContentManager* shell_content_manager() {
  static WebKitUserContentManager* manager = [] {
    auto* m = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m, script);
    webkit_user_script_unref(script);
    return m;
  }();
  return manager;
}

// The page may not be zoomed: Ctrl with the wheel is swallowed, and any zoom change is undone.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}
void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// Dropped files and stray links must not navigate the window away from the application.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, "kelvo:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GdkRGBA to_rgba(const std::array<std::uint8_t, 4>& c) {
  return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
}

}  // namespace

WebKitWebContext* shell_web_context(const AppConfig& config) {
  static WebKitWebContext* context = [&] {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), config.identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(ctx);
    return ctx;
  }();
  return context;
}

void set_default_window_icon(const AppConfig& config) {
  const auto size = static_cast<int>(config.default_window_icon_size);
  if (config.default_window_icon.size() != static_cast<std::size_t>(size * size * 4)) return;
  GBytes* bytes = g_bytes_new_static(config.default_window_icon.data(), config.default_window_icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

MainWindow create_config_window(const AppConfig& config, const WindowConfig& wc) {
  MainWindow out;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  out.window = GTK_WIDGET(window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(wc.width), static_cast<int>(wc.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(wc.min_width);
  hints.min_height = static_cast<int>(wc.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  gtk_window_set_deletable(window, wc.closable);
  gtk_window_set_skip_taskbar_hint(window, wc.skip_taskbar);
  gtk_window_set_keep_above(window, wc.always_on_top);
  gtk_window_set_accept_focus(window, wc.focus);

  // The background shows before the page draws: paint the window and the view alike.
  const GdkRGBA background = to_rgba(wc.background);
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%g); }", wc.background[0],
                                wc.background[1], wc.background[2], wc.background[3] / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(out.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_free(rule);
  g_object_unref(css);

  out.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(config),
                                          "user-content-manager", shell_content_manager(), nullptr));
  webkit_web_view_set_background_color(out.view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(out.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(out.view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(out.view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
  g_signal_connect(out.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(out.view));

  webkit_web_view_load_uri(out.view, app_url(wc.url).c_str());
  if (wc.visible) {
    gtk_widget_show_all(out.window);
    if (wc.focus) gtk_window_present(window);
  }
  return out;
}

}  // namespace kelvo
