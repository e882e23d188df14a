#pragma once

#include <filesystem>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace kelvo {

// Whether a GL renderer's name (GL_RENDERER) is one that draws on the CPU: Mesa's llvmpipe,
// softpipe and swrast, and SwiftShader.
bool is_software_renderer(std::string_view renderer);

// Whether the machine has a device a hardware GL driver can open: a DRM node under `dev`/dri, or
// the control device of NVIDIA's own driver. Without one every GL renderer draws on the CPU.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

// On a machine without a GPU device, has the web engine hand its frames over in shared memory
// rather than as GL buffers: composited by a CPU renderer, those cost the program's process a
// GL driver's context and threads and every frame a GL copy. A setting already in the
// environment is kept. Call it before any thread starts: it changes the environment.
void prefer_shared_memory_frames();

// Whether the display offers only a software GL renderer (or none at all). The web views draw
// through GL when the engine composites in hardware; through a CPU renderer that costs far more
// than painting the page without compositing, so the views then paint without it.
// Without a GPU device the answer is known without loading a GL driver (on such a machine the
// driver and its LLVM are the dearest libraries of the start); otherwise it probes EGL on the
// display once and lets go of it again. Call it before the web engine first uses the display.
bool display_gl_is_software(GdkDisplay* display);

}  // namespace kelvo
