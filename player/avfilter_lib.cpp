#include "player/avfilter_lib.hpp"

#include <dlfcn.h>

extern "C" {
#include <libavfilter/version_major.h>
}

#include <string>

namespace kelvo {
namespace {

// Open for the rest of the process once every function is found: they all point into it.
void* g_library = nullptr;

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

const AvFilterLib* open_avfilter() {
  // The major version the headers were built against: the same ABI a link would have picked.
  const std::string soname = "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR);
  void* library = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static AvFilterLib lib;
  const bool complete =
      bind(library, "avfilter_graph_alloc", lib.graph_alloc) && bind(library, "avfilter_graph_free", lib.graph_free) &&
      bind(library, "avfilter_get_by_name", lib.get_by_name) &&
      bind(library, "avfilter_graph_create_filter", lib.graph_create_filter) &&
      bind(library, "avfilter_link", lib.link) && bind(library, "avfilter_graph_config", lib.graph_config) &&
      bind(library, "avfilter_graph_send_command", lib.graph_send_command) &&
      bind(library, "av_buffersrc_add_frame_flags", lib.buffersrc_add_frame_flags) &&
      bind(library, "av_buffersink_get_frame", lib.buffersink_get_frame);
  if (!complete) {
    dlclose(library);  // of no use without all of them
    return nullptr;
  }
  g_library = library;
  return &lib;
}

}  // namespace

const AvFilterLib* avfilter_lib() {
  static const AvFilterLib* lib = open_avfilter();
  return lib;
}

}  // namespace kelvo
