#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "server/descriptors.hpp"
#include "shell/app_scheme.hpp"
#include "shell/gl_probe.hpp"
#include "shell/private_dir.hpp"
#include "shell/window_registry.hpp"

namespace kelvo {
namespace {

// Set on every page the shell loads, so the web application knows it runs inside the shell.
constexpr const char* kMarkerScript = "window.__KELVO_SHELL__ = true;";

std::vector<PageHook>& page_hooks() {
  static auto* hooks = new std::vector<PageHook>;
  return *hooks;
}

WindowEventHandler g_window_event_handler = nullptr;  // main thread only

WebKitUserContentManager* new_content_manager(GtkWindow* window) {
  auto* manager = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  for (const auto& hook : page_hooks()) hook(manager, window);
  return manager;
}

// The window's close control (and gtk_window_close) ask the handler first.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  if (!g_window_event_handler) return FALSE;
  WindowEvent event;
  g_window_event_handler(*window, event);
  return event.prevent_close ? TRUE : FALSE;
}

// Without zoom keys the page may not be zoomed: Ctrl with the wheel is swallowed, and any zoom
// change is undone.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}
void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// With zoom keys: Ctrl with plus, minus or 0, and Ctrl with the wheel, zoom the page.
constexpr double kZoomStep = 0.1;
void zoom_by(WebKitWebView* view, double step) {
  webkit_web_view_set_zoom_level(view, std::clamp(webkit_web_view_get_zoom_level(view) + step, 0.3, 3.0));
}
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(data);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom_by(view, kZoomStep);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      zoom_by(view, -kZoomStep);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}
gboolean on_zoom_scroll(GtkWidget* view, GdkEventScroll* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dx = 0, dy = 0;
  if (event->direction == GDK_SCROLL_UP) {
    dy = -1;
  } else if (event->direction == GDK_SCROLL_DOWN) {
    dy = 1;
  } else if (event->direction == GDK_SCROLL_SMOOTH) {
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
  }
  if (dy != 0) zoom_by(WEBKIT_WEB_VIEW(view), dy < 0 ? kZoomStep : -kZoomStep);
  return TRUE;
}

// With file drops on, files dragged in from outside the program are the shell's: the page never
// sees them (it takes none). Drags that start inside the page are left to it.
bool files_from_outside(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!files_from_outside(context)) return FALSE;
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!files_from_outside(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// What the window manager offers for the window (GDK's functions hint), set once it exists.
void on_realize_functions(GtkWidget* widget, gpointer data) {
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GPOINTER_TO_INT(data)));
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

void add_css(GtkWidget* widget, const char* rule) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Decided once, before the web engine first uses the display: with only a CPU renderer behind GL,
// compositing in "hardware" redraws every layer in software at each update, which costs far more
// than painting the pages without it. With a real GPU the engine's default stays.
bool paint_without_compositing() {
  static const bool software = display_gl_is_software(gdk_display_get_default());
  return software;
}

// Painted on the CPU, an update redraws only the parts of the page that changed, each on its own,
// rather than the whole view (or the one rectangle around all the changes) at every frame.
void paint_damage_only(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (g_str_equal(id, "UseDamagingInformationForCompositing"))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    if (g_str_equal(id, "UnifyDamagedRegions")) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// `related`: a view whose web process the new view shares (one process draws all the windows).
WebKitWebView* new_web_view(const AppConfig& config, GtkWindow* window, bool ephemeral = false,
                            WebKitWebView* related = nullptr) {
  // The settings go in at construction: the engine picks its drawing road when the view is made.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (paint_without_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    paint_damage_only(settings);
  }
  WebKitWebContext* context = shell_web_context(config);
  WebKitUserContentManager* manager = new_content_manager(window);
  auto* view = related
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                  "user-content-manager", manager, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                  "user-content-manager", manager, "is-ephemeral", ephemeral, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  return view;
}

// The side windows' pages come from the control server, which starts listening only after its
// first health check (a few seconds after start). A page that could not be fetched is asked
// for again until it loads.
gboolean on_side_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // Only a server that could not be reached is tried again; other failures keep their page.
  const bool unreachable = error->domain == G_IO_ERROR ||
                           (error->domain == WEBKIT_NETWORK_ERROR && error->code != WEBKIT_NETWORK_ERROR_CANCELLED);
  if (!unreachable) {
    g_printerr("side page %s did not load and is not asked for again: %s (%s %d)\n",
               static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kelvo-page")), error->message,
               g_quark_to_string(error->domain), error->code);
    return FALSE;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      [](gpointer data) -> gboolean {
        auto* v = WEBKIT_WEB_VIEW(data);
        const char* page = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "kelvo-page"));
        if (page) webkit_web_view_load_uri(v, page);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
  return TRUE;  // no error page: the window stays transparent until the page arrives
}

// The side pages share the main page's web process, which the engine's network process lets
// load only from sites it has been told that process may show. A plain navigation tells it
// without waiting, so on a loaded machine the page's own request could come first, and the
// network process then ended the shared process: the main page was loaded again, but the hidden
// side pages stayed blank. An empty page of our own at the side page's address is loaded first:
// that kind of load waits until the network process has the site, and the side page itself is
// asked for once it is in.
void on_side_placeholder_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_side_placeholder_loaded), nullptr);
  if (const char* page = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kelvo-page")))
    webkit_web_view_load_uri(view, page);
}

// The background shows before the page draws: the window is painted here, the view gets the
// colour returned. Only a transparent window (with an RGBA visual) lets the background's alpha through.
GdkRGBA paint_background(GtkWindow* window, const WindowConfig& wc) {
  std::array<std::uint8_t, 4> colour = wc.background;
  if (wc.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  } else {
    colour[3] = 255;
  }
  gchar* rule = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%g); }", colour[0], colour[1], colour[2],
                                colour[3] / 255.0);
  add_css(GTK_WIDGET(window), rule);
  g_free(rule);
  return to_rgba(colour);
}

std::shared_ptr<ShellWindow> register_window(std::string label, GtkWindow* window, WebKitWebView* view) {
  auto entry = std::make_shared<ShellWindow>();
  entry->label = std::move(label);
  entry->window = window;
  entry->view = view;
  if (!window_registry().add(entry)) return nullptr;
  // The registry keeps the entry alive for the whole run, so the raw pointer stays valid.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  return entry;
}

}  // namespace

WebKitWebContext* shell_web_context(const AppConfig& config) {
  static WebKitWebContext* context = [&] {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), config.identifier.c_str(), nullptr);
    // The local storage holds the device token: made the user's alone before the engine writes there.
    for (const gchar* dir : {data_dir, cache_dir}) {
      if (!make_private_dir(dir)) g_printerr("cannot make %s private to its user\n", dir);
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(ctx);
    // Emitted before each new web process starts: it inherits every descriptor of ours that is not
    // close-on-exec, so those that libraries opened since the last look get the flag now.
    g_signal_connect(ctx, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { close_on_exec_sweep(); }), nullptr);
    return ctx;
  }();
  return context;
}

void set_default_window_icon(const AppConfig& config) {
  GList* icons = nullptr;
  const auto size = static_cast<int>(config.default_window_icon_size);
  if (config.default_window_icon.size() == static_cast<std::size_t>(size * size * 4)) {
    GBytes* bytes = g_bytes_new_static(config.default_window_icon.data(), config.default_window_icon.size());
    icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    g_bytes_unref(bytes);
  }
  // The window manager picks the size it draws from the list; an image that does not decode is left out.
  for (const auto png : config.window_icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // also after a failed write
    if (written && closed) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(icon));
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void add_page_hook(PageHook hook) {
  page_hooks().push_back(std::move(hook));
}

void set_window_event_handler(WindowEventHandler handler) {
  g_window_event_handler = handler;
}

std::shared_ptr<ShellWindow> create_app_window(const AppConfig& config, const WindowConfig& wc) {
  // Every page is dark: the toolkit's own popups of the web views (a select's open list, a text
  // field's menu, the page's alerts) take the theme's dark variant to match.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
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
  if (!wc.maximizable || !wc.minimizable || !wc.closable) {
    // Listed one by one: window managers differ in how they read "all but these".
    const int functions = GDK_FUNC_MOVE | (wc.resizable ? GDK_FUNC_RESIZE : 0) |
                          (wc.maximizable ? GDK_FUNC_MAXIMIZE : 0) | (wc.minimizable ? GDK_FUNC_MINIMIZE : 0) |
                          (wc.closable ? GDK_FUNC_CLOSE : 0);
    g_signal_connect_after(window, "realize", G_CALLBACK(on_realize_functions), GINT_TO_POINTER(functions));
  }
  if (wc.maximized) gtk_window_maximize(window);
  if (wc.fullscreen) gtk_window_fullscreen(window);

  const GdkRGBA background = paint_background(window, wc);
  WebKitWebView* view = new_web_view(config, window, wc.incognito);
  webkit_web_view_set_background_color(view, &background);
  if (wc.zoom_hotkeys) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_zoom_key), view);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_zoom_scroll), nullptr);
  } else {
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
  }
  if (wc.drag_drop) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto entry = register_window(wc.label, window, view);
  webkit_web_view_load_uri(view, app_url(wc.url).c_str());
  if (wc.visible) {
    gtk_widget_show(GTK_WIDGET(window));
    if (wc.focus) gtk_window_present(window);
  }
  return entry;
}

SideWindowResult create_side_window(const AppConfig& config, const SideWindowSettings& s) {
  if (window_registry().find(s.label)) return {nullptr, "a window labelled \"" + s.label + "\" already exists"};
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Transparent: an RGBA visual where the screen has one, and nothing painted behind the page.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  add_css(GTK_WIDGET(window), "window { background-color: transparent; }");

  gtk_window_set_title(window, config.product_name.c_str());
  gtk_window_set_default_size(window, s.width, s.height);
  gtk_widget_set_size_request(GTK_WIDGET(window), s.width, s.height);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_below(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, s.focused);

  // The side pages share the main window's web process rather than starting one each.
  WebKitWebView* main_view = nullptr;
  if (auto main = window_registry().find("main"); main && main->view && !webkit_web_view_is_ephemeral(main->view))
    main_view = main->view;
  WebKitWebView* view = new_web_view(config, window, false, main_view);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_can_focus(GTK_WIDGET(view), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (s.focused) gtk_widget_grab_focus(GTK_WIDGET(view));

  auto entry = register_window(s.label, window, view);
  if (!entry) {
    gtk_widget_destroy(GTK_WIDGET(window));
    return {nullptr, "a window labelled \"" + s.label + "\" already exists"};
  }
  // The window exists on the display from the start, hidden, so it can be placed and shaped
  // before it is first shown.
  gtk_widget_realize(GTK_WIDGET(window));
  g_object_set_data_full(G_OBJECT(view), "kelvo-page", g_strdup(s.url.c_str()), g_free);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_side_load_failed), nullptr);
  if (main_view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_side_placeholder_loaded), nullptr);
    webkit_web_view_load_alternate_html(view, "", s.url.c_str(), s.url.c_str());
  } else {
    webkit_web_view_load_uri(view, s.url.c_str());
  }
  return {entry, {}};
}

}  // namespace kelvo
