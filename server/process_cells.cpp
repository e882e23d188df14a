// The process-wide cells the shell fills and the server reads: the app handle, the media
// controls and the update trigger.
#include "server/app_handle.hpp"
#include "server/media_controls.hpp"
#include "server/update_trigger.hpp"

namespace kelvo {

// Process-wide cells; never freed, so threads that outlive static destruction still find them.
AppHandleSlot& app_handle_slot() {
  static auto* slot = new AppHandleSlot;
  return *slot;
}

MediaControlsSlot& media_controls_slot() {
  static auto* slot = new MediaControlsSlot;
  return *slot;
}

UpdateTrigger& update_trigger() {
  static auto* slot = new UpdateTrigger;
  return *slot;
}

}  // namespace kelvo
