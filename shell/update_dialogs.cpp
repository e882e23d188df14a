#include "shell/update_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/dispatch.hpp"

namespace kelvo {
namespace {

struct DialogRequest {
  std::string title, text, accept, cancel;  // no cancel: a single OK button
  std::promise<bool> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  (*static_cast<std::shared_ptr<DialogRequest>*>(data))->answer.set_value(response == GTK_RESPONSE_ACCEPT);
  // The request goes with the dialog (its destroy notify); no second response can follow.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shows the dialog and returns at once: the answer comes from its "response" signal. No nested
// main loop runs, so the tray's "Quit" ends the event loop while the dialog is up.
void show_dialog(std::shared_ptr<DialogRequest> request) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             request->cancel.empty() ? GTK_MESSAGE_ERROR : GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", request->text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request->title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (!request->cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), request->cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), request->accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(accept);
  // A dialog destroyed unanswered drops the last reference, which breaks the promise.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<DialogRequest>(request),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogRequest>*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkUpdateDialogs : public UpdateDialogs {
 public:
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& cancel) override {
    return run(title, text, accept, cancel);
  }
  void tell(const std::string& title, const std::string& text) override { run(title, text, "OK", ""); }

 private:
  static bool run(const std::string& title, const std::string& text, const std::string& accept,
                  const std::string& cancel) {
    auto request = std::make_shared<DialogRequest>(DialogRequest{title, text, accept, cancel, {}});
    auto answer = request->answer.get_future();
    // Only the job, then the dialog, hold the request: if neither answers, the promise breaks.
    dispatch([request = std::move(request)] { show_dialog(request); });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return false;  // the dialog went unanswered
    }
  }
};

}  // namespace

std::shared_ptr<UpdateDialogs> make_gtk_update_dialogs() {
  return std::make_shared<GtkUpdateDialogs>();
}

}  // namespace kelvo
