/*
 * Decides, before the web engine starts, whether GL on this machine would draw on the CPU. A check
 * for GPU device nodes under /dev is cached on first use and answers first. Only when a device
 * exists does display_gl_is_software create an EGL display for the GDK backend and a throw-away
 * context, read GL_RENDERER and match the name against known software renderers.
 * prefer_shared_memory_frames uses the same cached check to set an environment variable for the
 * engine.
 */
#include "shell/gl_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>

namespace kelvo {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

EGLDisplay egl_display_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  // Only the backends compiled in are tried; any other backend gives EGL_NO_DISPLAY.
  if (GDK_IS_X11_DISPLAY(display))
    return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display))
    return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
  (void)display;
  return EGL_NO_DISPLAY;
}

// The renderer's name from a throw-away GLES 2 context on a 1 x 1 pbuffer; empty when none can be
// made.
std::string renderer_name(EGLDisplay egl) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return {};
  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Only one config is requested; a count under 1 means none supports a GLES 2 pbuffer.
  if (!eglChooseConfig(egl, config_attrs, &config, 1, &count) || count < 1) return {};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attrs);
  if (context == EGL_NO_CONTEXT) return {};
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(egl, config, surface_attrs);
  std::string name;
  if (surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context)) {
    auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    if (get_string) {
      if (const unsigned char* text = get_string(kGlRenderer)) name = reinterpret_cast<const char*>(text);
    }
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  // The context is destroyed even when the pbuffer could not be made, and the name then stays
  // empty.
  if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
  eglDestroyContext(egl, context);
  return name;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // Lowercased first so matching ignores case: "SwiftShader Device" becomes "swiftshader device",
  // which contains "swiftshader", so the answer is true.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                         "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

bool has_gpu_device(const std::filesystem::path& dev) {
  std::error_code error;
  // A missing dri directory sets error and yields an empty range, so the check falls through to
  // nvidiactl; exists resets error.
  for (const auto& entry : std::filesystem::directory_iterator(dev / "dri", error)) {
    const std::string name = entry.path().filename().string();
    // Prefix test: names such as card0 or renderD-prefixed nodes match.
    if (name.rfind("card", 0) == 0 || name.rfind("renderD", 0) == 0) return true;
  }
  return std::filesystem::exists(dev / "nvidiactl", error);
}

namespace {

// This machine's answer, looked up once: both the frames' road and the GL probe ask.
bool this_machine_has_gpu_device() {
  // A function-local static, so it is computed once, on the first call, with initialisation that
  // the language makes thread-safe.
  static const bool has = has_gpu_device();
  return has;
}

}  // namespace

void prefer_shared_memory_frames() {
  // The final 0 keeps a value already in the environment.
  if (!this_machine_has_gpu_device()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool display_gl_is_software(GdkDisplay* display) {
  if (!display) return false;
  if (!this_machine_has_gpu_device()) return true;
  EGLDisplay egl = egl_display_of(display);
  // A windowing system without EGL here: leave the engine to choose.
  if (egl == EGL_NO_DISPLAY) return false;
  EGLint major = 0, minor = 0;
  // A failed initialisation counts as software, so the views paint without compositing.
  if (!eglInitialize(egl, &major, &minor)) return true;  // no GL at all
  const std::string name = renderer_name(egl);
  // Let go of the display: the engine initialises it again when it composites with GL.
  eglTerminate(egl);
  eglReleaseThread();
  return name.empty() || is_software_renderer(name);
}

}  // namespace kelvo
