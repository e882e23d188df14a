#include "player/tempo_source.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "player/avfilter_lib.hpp"

namespace kelvo {

namespace {

constexpr std::size_t kBlockFrames = 1024;    // track frames given to the filter at a time
constexpr std::size_t kPendingFrames = 8192;  // room for the largest output frame (the flushed tail)

// The rate as the filter's option parser reads it, whatever the process locale.
std::string rate_text(double rate) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, rate);
  return ec == std::errc{} ? std::string(text, end) : std::string("1");
}

}  // namespace

void PlaybackRate::set(double rate) {
  if (!std::isfinite(rate)) return;
  rate_.store(std::clamp(rate, kMin, kMax), std::memory_order_relaxed);
}

// One filter graph: buffer source → atempo → buffer sink, with the two frames that cross it.
struct TempoSource::Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* in = nullptr;
  AVFrame* out = nullptr;
  std::int64_t pts = 0;  // frames given to this graph

  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph() {
    av_frame_free(&in);
    av_frame_free(&out);
    if (graph) avfilter_lib()->graph_free(&graph);  // a graph exists only when the library opened
  }
};

TempoSource::TempoSource(SourcePtr inner, PlaybackRateHandle rate)
    : inner_(std::move(inner)),
      rate_(std::move(rate)),
      channels_(inner_->channels()),
      sample_rate_(inner_->sample_rate()) {
  if (channels_ == 0 || sample_rate_ == 0 || !rate_) {
    filter_failed_ = true;  // nothing to describe the frames to a filter with: pass them on
    return;
  }
  // atempo's window: the power of two at or above a 24th of a second; it holds three of them.
  std::uint32_t window = 1;
  while (window < sample_rate_ / 24) window *= 2;
  held_most_ = 4.0 * window + kBlockFrames;
  block_.assign(kBlockFrames * channels_, 0.0f);
  pending_.reserve(kPendingFrames * channels_);
  // A track that starts at a rate other than 1 gets its graph here, on the player thread.
  if (const double r = rate_->get(); r != 1.0 && !start_graph(r)) filter_failed_ = true;
}

TempoSource::~TempoSource() = default;

bool TempoSource::start_graph(double tempo) {
  const AvFilterLib* av = avfilter_lib();
  if (!av) return false;
  auto g = std::make_unique<Graph>();
  g->graph = av->graph_alloc();
  g->in = av_frame_alloc();
  g->out = av_frame_alloc();
  if (!g->graph || !g->in || !g->out) return false;
  g->graph->nb_threads = 1;  // the filter runs on the reading thread alone

  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels_);
  char layout_name[128];
  const int described = av_channel_layout_describe(&layout, layout_name, sizeof layout_name);
  av_channel_layout_uninit(&layout);
  if (described < 0) return false;
  const std::string rate = std::to_string(sample_rate_);
  const std::string src_args =
      "time_base=1/" + rate + ":sample_rate=" + rate + ":sample_fmt=flt:channel_layout=" + layout_name;
  const std::string tempo_args = "tempo=" + rate_text(tempo);

  AVFilterContext* stretch = nullptr;
  auto add = [&](AVFilterContext** context, const char* filter, const char* name, const char* args) {
    return av->graph_create_filter(context, av->get_by_name(filter), name, args, nullptr, g->graph) >= 0;
  };
  if (!add(&g->src, "abuffer", "in", src_args.c_str()) || !add(&stretch, "atempo", "tempo", tempo_args.c_str()) ||
      !add(&g->sink, "abuffersink", "out", nullptr))
    return false;
  const AVSampleFormat format = AV_SAMPLE_FMT_FLT;
  if (av_opt_set_bin(g->sink, "sample_fmts", reinterpret_cast<const std::uint8_t*>(&format), sizeof format,
                     AV_OPT_SEARCH_CHILDREN) < 0)
    return false;
  if (av->link(g->src, 0, stretch, 0) < 0 || av->link(stretch, 0, g->sink, 0) < 0 ||
      av->graph_config(g->graph, nullptr) < 0)
    return false;
  graph_ = std::move(g);
  graph_tempo_ = tempo;
  draining_ = false;
  return true;
}

void TempoSource::stop_graph() {
  graph_.reset();
  graph_tempo_ = 1;
  draining_ = false;
}

bool TempoSource::end_input() {
  draining_ = true;  // the filter now hands out what it holds, then its end
  return avfilter_lib()->buffersrc_add_frame_flags(graph_->src, nullptr, 0) >= 0;
}

bool TempoSource::feed() {
  std::size_t n = 0;
  if (!inner_ended_) {
    n = inner_->read(block_.data(), kBlockFrames);
    if (n == 0) inner_ended_ = true;
  }
  if (n == 0) return end_input();
  fed_ += static_cast<double>(n);
  AVFrame* f = graph_->in;
  f->format = AV_SAMPLE_FMT_FLT;
  f->sample_rate = static_cast<int>(sample_rate_);
  f->nb_samples = static_cast<int>(n);
  f->pts = graph_->pts;
  graph_->pts += static_cast<std::int64_t>(n);
  av_channel_layout_uninit(&f->ch_layout);
  av_channel_layout_default(&f->ch_layout, channels_);
  if (av_frame_get_buffer(f, 0) < 0) return false;
  std::memcpy(f->data[0], block_.data(), n * channels_ * sizeof(float));
  const int rc = avfilter_lib()->buffersrc_add_frame_flags(graph_->src, f, 0);  // takes the frame's buffer
  av_frame_unref(f);
  return rc >= 0;
}

std::size_t TempoSource::take_pending(float* out, std::size_t frames) {
  const std::size_t ch = channels_;
  const std::size_t n = std::min(frames, (pending_.size() - pending_pos_) / ch);
  std::copy_n(pending_.data() + pending_pos_, n * ch, out);
  pending_pos_ += n * ch;
  // Counted at the rate of the graph that made them; the filter holds at most its ring of
  // input, so the count is kept within that of what was read (a change of rate mid-frame
  // cannot make it drift).
  const double waiting = static_cast<double>((pending_.size() - pending_pos_) / ch) * pending_tempo_;
  reached_ = std::clamp(reached_ + static_cast<double>(n) * pending_tempo_, fed_ - held_most_ - waiting, fed_);
  return n;
}

std::size_t TempoSource::read_plain(float* out, std::size_t frames) {
  const std::size_t n = inner_->read(out, frames);
  if (n == 0) {
    inner_ended_ = true;
    return 0;
  }
  fed_ += static_cast<double>(n);
  reached_ = fed_;
  return n;
}

void TempoSource::change_tempo(double rate) {
  bool ok = true;
  if (rate == 1.0) {
    ok = end_input();
  } else {
    const std::string value = rate_text(rate);
    char reply[64] = {};
    if (avfilter_lib()->graph_send_command(graph_->graph, "tempo", "tempo", value.c_str(), reply, sizeof reply, 0) >= 0)
      graph_tempo_ = rate;
    else
      ok = end_input();
  }
  if (!ok) {
    filter_failed_ = true;
    stop_graph();
    reached_ = fed_;
  }
}

void TempoSource::pull_filtered() {
  const int got = avfilter_lib()->buffersink_get_frame(graph_->sink, graph_->out);
  if (got >= 0) {
    const AVFrame* o = graph_->out;
    if (o->format == AV_SAMPLE_FMT_FLT && o->ch_layout.nb_channels == channels_ && o->nb_samples > 0) {
      const auto* data = reinterpret_cast<const float*>(o->data[0]);
      pending_.assign(data, data + static_cast<std::size_t>(o->nb_samples) * channels_);
      pending_pos_ = 0;
      pending_tempo_ = graph_tempo_;
    }
    av_frame_unref(graph_->out);
    return;
  }
  if (got == AVERROR_EOF) {
    stop_graph();  // drained: every frame read from the track has been handed out
    reached_ = fed_;
    return;
  }
  if (got == AVERROR(EAGAIN) && !draining_) {
    if (feed()) return;
  }
  // The filter failed: the track plays on unstretched from where its reading stands.
  filter_failed_ = true;
  stop_graph();
  reached_ = fed_;
}

std::size_t TempoSource::read(float* out, std::size_t frames) {
  const std::size_t ch = channels_;
  std::size_t done = 0;
  while (done < frames) {
    if (pending_pos_ < pending_.size()) {
      done += take_pending(out + done * ch, frames - done);
      continue;
    }
    const double rate = filter_failed_ ? 1.0 : rate_->get();
    if (!graph_) {
      if (inner_ended_) break;
      if (rate == 1.0) {
        const std::size_t n = read_plain(out + done * ch, frames - done);
        if (n == 0) break;
        done += n;
        continue;
      }
      if (!start_graph(rate)) {
        filter_failed_ = true;
        continue;
      }
    }
    if (!draining_ && rate != graph_tempo_) {
      // Back to rate 1, or a filter that cannot change its rate as it runs: what the filter
      // holds plays at the old rate first; then the plain frames, or a new graph, follow on.
      change_tempo(rate);
      continue;
    }
    pull_filtered();
  }
  return done;
}

std::string TempoSource::seek(double seconds) {
  std::string failure = inner_->seek(seconds);
  if (!failure.empty()) return failure;
  // What a graph holds belongs to the old place; one not yet fed (a track sought before it
  // plays, as a book resuming) is kept, so its graph stays the one the player thread built.
  if (graph_ && (graph_->pts > 0 || draining_)) stop_graph();
  pending_.clear();
  pending_pos_ = 0;
  inner_ended_ = false;
  fed_ = reached_ = seconds * sample_rate_;
  return {};
}

std::optional<double> TempoSource::timeline_position() const {
  if (sample_rate_ == 0) return std::nullopt;
  return reached_ / sample_rate_;
}

SourcePtr tempo_source_new(SourcePtr source, PlaybackRateHandle rate) {
  return std::make_unique<TempoSource>(std::move(source), std::move(rate));
}

}  // namespace kelvo
