#include "shell/update_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

namespace kelvo {
namespace {

struct DialogRequest {
  std::string title, text, accept, cancel;  // no cancel: a single OK button
  std::promise<bool> answer;
};

gboolean show_dialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             request->cancel.empty() ? GTK_MESSAGE_ERROR : GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", request->text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request->title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (!request->cancel.empty())
    gtk_dialog_add_button(GTK_DIALOG(dialog), request->cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), request->accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(accept);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  request->answer.set_value(response == GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

class GtkUpdateDialogs : public UpdateDialogs {
 public:
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& cancel) override {
    return run({title, text, accept, cancel, {}});
  }
  void tell(const std::string& title, const std::string& text) override { run({title, text, "OK", "", {}}); }

 private:
  static bool run(DialogRequest request) {
    auto answer = request.answer.get_future();
    g_main_context_invoke(nullptr, show_dialog, &request);
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<UpdateDialogs> make_gtk_update_dialogs() { return std::make_shared<GtkUpdateDialogs>(); }

}  // namespace kelvo
