// How the program ends: the tray's "Quit" ends the event loop, and nothing that runs then is cut
// in half by the process's end. Main thread only.
#pragma once

namespace kelvo {

// The tray's "Quit": asks the event loop to end; the start-up sequence then ends the process
// with status 0. Without a running loop the process ends here, with status 0.
void request_exit();

// After the event loop has ended: hides the windows, then lets an installation of the update task
// that is under way finish (its prompts cancelled). Nothing else is waited for: dialogs, downloads
// and playback end with the process.
void settle_before_exit();

}  // namespace kelvo
