// The dialog service: in every page the shell loads, `alert` shows a native message dialog and
// returns at once, and `confirm` shows a native confirmation and returns a promise of the answer.
// Main thread only.
#pragma once

#include <string>

namespace kelvo {

// Adds the page hook that installs both functions; call before the first window is built.
// `title` names the dialogs of windows without a title of their own.
void register_dialog_service(std::string title);

// A stand-alone error message with one OK button, before any window of the program exists;
// returns when the user has answered or closed it. Needs an initialised toolkit.
void show_error_message(const std::string& title, const std::string& text);

}  // namespace kelvo
