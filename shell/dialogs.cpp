/*
 * Routes a page's alert and confirm calls to native GTK message dialogs. A page hook added by
 * register_dialog_service registers a script message handler that can reply, and injects a script
 * that replaces both functions with posts to that handler. on_message reads each message's kind
 * and text, shows a dialog for the page's window and answers the reply. An alert is answered at
 * once; a confirmation keeps its reply and JS context in a PendingConfirm until the dialog's
 * response arrives. new_dialog reads g_title, so registration must come first.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/main_window.hpp"

namespace kelvo {
namespace {

// Must match the handler the injected script looks up and the detail of the signal connected in
// register_dialog_service.
constexpr const char* kHandlerName = "kelvoDialog";

// Replaces the page's blocking dialogs with messages to the shell. The handler answers every
// message; for an alert the answer comes at once, for a confirmation when the user has chosen.
constexpr const char* kDialogScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kelvoDialog;
  if (!handler) return;
  const text = (args) => (args.length === 0 || args[0] === undefined ? '' : String(args[0]));
  window.alert = function () {
    handler.postMessage({ kind: 'alert', text: text(arguments) }).catch(() => {});
  };
  window.confirm = function () {
    return handler.postMessage({ kind: 'confirm', text: text(arguments) }).then((answer) => answer === true, () => false);
  };
})();)JS";

std::string* g_title = nullptr;  // main thread only; set once

// Empty when the value is not an object or the member is not a string; the property's reference is
// dropped in both cases.
std::string string_member(JSCValue* object, const char* name) {
  std::string out;
  if (!jsc_value_is_object(object)) return out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(member)) {
    gchar* s = jsc_value_to_string(member);
    out = s;
    g_free(s);
  }
  g_object_unref(member);
  return out;
}

struct PendingConfirm {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Also runs when the dialog is closed without a button, with a response other than
// GTK_RESPONSE_OK, so the page's promise resolves to false. It gives back the references
// on_message took, then frees the PendingConfirm and the dialog.
void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingConfirm*>(data);
  JSCValue* answer = jsc_value_new_boolean(pending->context, response == GTK_RESPONSE_OK);
  webkit_script_message_reply_return_value(pending->reply, answer);
  g_object_unref(answer);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkWidget* new_dialog(GtkWindow* owner, GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
  // A hidden owner would hide the dialog behind it; such dialogs stand alone.
  GtkWindow* parent = owner && gtk_widget_get_visible(GTK_WIDGET(owner)) ? owner : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
                                             buttons, "%s", text.c_str());
  const char* title = owner ? gtk_window_get_title(owner) : nullptr;
  // An owner without a title falls back to the title given at registration.
  gtk_window_set_title(GTK_WINDOW(dialog), title && *title ? title : g_title->c_str());
  if (parent) gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* owner = static_cast<GtkWindow*>(data);
  const std::string kind = string_member(message, "kind");
  const std::string text = string_member(message, "text");
  JSCContext* context = jsc_value_get_context(message);
  if (kind == "confirm") {
    GtkWidget* dialog = new_dialog(owner, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Takes references on the reply and the context so both outlive this handler;
    // on_confirm_response releases them.
    auto* pending = new PendingConfirm{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
    g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_response), pending);
    gtk_widget_show(dialog);
  } else {
    if (kind == "alert") {
      GtkWidget* dialog = new_dialog(owner, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    }
    // Every kind but confirm, unknown ones included, is answered at once with null so the page's
    // promise settles.
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
  }
  return TRUE;
}

}  // namespace

void show_error_message(const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Runs a nested loop until the user answers, so it blocks the caller.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void register_dialog_service(std::string title) {
  // Only the first call's title is kept.
  if (!g_title) g_title = new std::string(std::move(title));
  add_page_hook([](WebKitUserContentManager* manager, GtkWindow* window) {
    g_signal_connect(manager, "script-message-with-reply-received::kelvoDialog", G_CALLBACK(on_message), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
    // Injected into every frame at document start, so pages see the replaced functions before
    // their own scripts run.
    WebKitUserScript* script = webkit_user_script_new(kDialogScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  });
}

}  // namespace kelvo
