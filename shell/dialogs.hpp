// The dialog service: in every page the shell loads, `alert` shows a native message dialog and
// returns at once, and `confirm` shows a native confirmation and returns a promise of the answer.
// Main thread only.
#pragma once

#include <string>

namespace kelvo {

// Adds the page hook that installs both functions; call before the first window is built.
// `title` names the dialogs of windows without a title of their own.
void register_dialog_service(std::string title);

}  // namespace kelvo
