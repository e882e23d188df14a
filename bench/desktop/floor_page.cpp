// The web engine's own floor for the desktop benchmark: a minimal WebKitGTK program that makes
// the requests the program's pages make, at the same rates, and draws what the playing pages
// draw, with nothing of the program's own around it.
//
//   floor_page PORT
//
// PORT is a control server (bench/server/status_server) started apart, so its cost stays out of
// this process tree. One 1280 x 840 window shows the page; two hidden windows hold views related
// to it (one web process for all three) that load the server's toast and mini pages, which poll
// as they do in the program. The views get the program's drawing settings on a CPU renderer
// (no compositing, damage-only updates, frames in shared memory). The page starts in the first of these modes; SIGUSR1
// moves it to the next:
//
//   rest   the sign-in page: the 300 ms status poll only
//   home   signed in, playing: the status poll, the 1 s state post and the command long poll;
//          each status reply updates a time text and a seek bar fill
//   songs  home, plus the playing row's three sound bars stepped by a 50 ms timer in whole
//          pixels, each changed only when its drawn height changes
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

namespace {

const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; background: #121212; color: #fff; font: 14px sans-serif; }
  .shell { display: grid; grid-template-columns: 240px 1fr; grid-template-rows: 1fr 88px; height: 100%; }
  nav { background: #000; }
  main { overflow: auto; padding: 24px; }
  .row { display: flex; align-items: center; gap: 12px; height: 52px; padding: 0 12px; border-radius: 6px; }
  .row.current { background: #2a2a2a; color: #ffb1cf; }
  .lead { width: 24px; display: flex; justify-content: center; }
  .bars { display: flex; align-items: flex-end; gap: 2px; height: 12px; }
  .bars i { --h: 4px; display: block; width: 3px; height: 12px; border-radius: 1px;
            background: linear-gradient(#ffb1cf, #ffb1cf) bottom / 100% var(--h) no-repeat; }
  footer { background: #181818; border-top: 1px solid #282828; display: flex; align-items: center;
           justify-content: center; gap: 10px; }
  .seek { width: 520px; height: 4px; background: #4d4d4d; border-radius: 2px;
          background-image: linear-gradient(#fff, #fff); background-repeat: no-repeat;
          background-size: var(--p, 0%) 100%; }
  .time { width: 40px; font-size: 12px; color: #b3b3b3; font-variant-numeric: tabular-nums; }
</style></head><body>
<div class="shell">
  <nav></nav>
  <main id="list"></main>
  <footer><span class="time" id="time">0:00</span><div class="seek" id="seek"></div><span class="time">3:35</span></footer>
</div>
<script>
const list = document.getElementById('list');
for (let i = 1; i <= 14; i++) {
  const row = document.createElement('div');
  row.className = 'row' + (i === 3 ? ' current' : '');
  row.innerHTML = '<div class="lead">' + (i === 3 ? '<span class="num">3</span>' : i) + '</div>' +
    '<div>Track number ' + i + '<br><small>The Quiet Tides</small></div>';
  list.appendChild(row);
}
const timeText = document.getElementById('time');
const seek = document.getElementById('seek');
const duration = 215;
let mode = 'rest';

function clock(s) { s = Math.floor(s); return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0'); }

setInterval(async () => {
  try {
    const reply = await fetch('/player/status');
    await reply.json();
    if (mode === 'rest') return;
    const position = (performance.now() / 1000) % duration;
    const text = clock(position);
    if (timeText.textContent !== text) timeText.textContent = text;
    seek.style.setProperty('--p', (position / duration * 100) + '%');
  } catch (e) {}
}, 300);

const art = (id) => 'http://127.0.0.1:17600/api/art/' + id + '?size=300&exp=1767225600&sig=0123456789abcdef0123456789abcdef';
function state() {
  const queue = [];
  for (let i = 0; i < 30; i++) queue.push({ id: 4822 + i, title: 'Track number ' + (4822 + i), artist: 'The Quiet Tides', artUrl: art(4822 + i) });
  return { track: { id: 4821, title: 'Lanterns Over the Harbour', artist: 'The Quiet Tides', album: 'Salt and Signal', state: 'favorited' },
           artUrl: art(4821), playing: true, position: (performance.now() / 1000) % duration, duration, shuffle: false,
           repeatOne: false, volume: 0.8, accent: '#ffb1cf', libraryVersion: '2000|1:40|4821', queue,
           notifyPopups: true, notifyClickable: true };
}
async function commandLoop() {
  for (;;) {
    try { await (await fetch('/control/commands')).json(); }
    catch (e) { await new Promise((r) => setTimeout(r, 1000)); }
  }
}

// The playing row's bars: between 4 and 12 px over 1 s, started 0, 0.2 and 0.45 s apart.
function barHeight(t) {
  if (t < 0) return 4;
  const phase = t % 1, half = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
  return Math.round(4 + 8 * half * half * (3 - 2 * half));
}
function startBars() {
  const lead = list.children[2].firstChild;
  lead.innerHTML = '<span class="bars"><i></i><i></i><i></i></span>';
  const bars = Array.from(lead.firstChild.children), shown = [], start = performance.now();
  setInterval(() => {
    const s = (performance.now() - start) / 1000;
    bars.forEach((bar, i) => {
      const h = barHeight(s - [0, 0.2, 0.45][i]);
      if (shown[i] !== h) { shown[i] = h; bar.style.setProperty('--h', h + 'px'); }
    });
  }, 50);
}

window.nextMode = () => {
  if (mode === 'rest') {
    mode = 'home';
    setInterval(() => { fetch('/control/state', { method: 'POST', body: JSON.stringify(state()) }).catch(() => {}); }, 1000);
    commandLoop();
  } else if (mode === 'home') {
    mode = 'songs';
    startBars();
  }
  return mode;
};
</script></body></html>)HTML";

WebKitWebView* new_view(WebKitWebView* related) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (g_str_equal(id, "UseDamagingInformationForCompositing"))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    if (g_str_equal(id, "UnifyDamagedRegions")) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
  auto* view =
      related
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

GtkWidget* window_with(WebKitWebView* view, const char* title, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

gboolean next_mode(gpointer view) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), "nextMode()", -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        if (!value) return;
        char* mode = jsc_value_to_string(value);
        std::printf("floor: mode %s\n", mode);
        std::fflush(stdout);
        g_free(mode);
        g_object_unref(value);
      },
      nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor_page PORT\n");
    return 2;
  }
  // Frames handed over in shared memory, as the program has them on a machine without a GPU.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  const std::string origin = std::string("http://127.0.0.1:") + argv[1];

  WebKitWebView* main_view = new_view(nullptr);
  GtkWidget* main_window = window_with(main_view, "Floor", 1280, 840);
  g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(main_view, kPage, (origin + "/").c_str());

  for (const auto& [page, width, height] : {std::tuple{"/toast", 380, 96}, std::tuple{"/mini", 420, 128}}) {
    WebKitWebView* side = new_view(main_view);
    // Realized and never shown, as the program's side windows at rest.
    GtkWidget* window = window_with(side, page, width, height);
    gtk_widget_show(GTK_WIDGET(side));
    gtk_widget_realize(window);
    webkit_web_view_load_uri(side, (origin + page).c_str());
  }
  gtk_widget_show_all(main_window);
  g_unix_signal_add(SIGUSR1, next_mode, main_view);
  gtk_main();
  return 0;
}
