// libavfilter, opened when the first rate graph is built rather than linked: the library and the
// two dozen it pulls in (Vulkan, BLAS, speech recognition, ...) would otherwise be loaded and
// relocated at every start of the program, before its first line runs, for a stage that only a
// rate other than 1 uses.
#pragma once

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace kelvo {

struct AvFilterLib {
  decltype(&::avfilter_graph_alloc) graph_alloc;
  decltype(&::avfilter_graph_free) graph_free;
  decltype(&::avfilter_get_by_name) get_by_name;
  decltype(&::avfilter_graph_create_filter) graph_create_filter;
  decltype(&::avfilter_link) link;
  decltype(&::avfilter_graph_config) graph_config;
  decltype(&::avfilter_graph_send_command) graph_send_command;
  decltype(&::av_buffersrc_add_frame_flags) buffersrc_add_frame_flags;
  decltype(&::av_buffersink_get_frame) buffersink_get_frame;
};

// The library's functions, opened once (thread-safe); null when it or one of them is missing.
const AvFilterLib* avfilter_lib();

}  // namespace kelvo
