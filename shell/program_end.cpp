#include "shell/program_end.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "shell/update/update_task.hpp"

namespace kelvo {

void request_exit() {
  if (gtk_main_level() > 0) {
    gtk_main_quit();
    return;
  }
  settle_before_exit();
  std::fflush(nullptr);
  _exit(0);
}

void settle_before_exit() {
  // An installation may take a few seconds to finish; the windows go at once all the same.
  if (GdkDisplay* display = gdk_display_get_default()) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
    g_list_free(windows);
    gdk_display_flush(display);
  }
  end_update_task();
}

}  // namespace kelvo
