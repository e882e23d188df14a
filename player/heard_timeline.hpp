// What a playback queue sounds like at the device's speaker end: the position and the count of
// finished sources that belong to the frame being heard, not to the frame just mixed.
//
// The audio thread marks every period it mixes for a queue (where it starts in the device's frame
// count, the queue's position and finished count at its start and end, and where inside it a source
// ended and the next began). After writing, it asks the device how many frames it still holds
// before they are heard (the ALSA delay) and looks up the frame heard now among the marks; the
// position is interpolated inside a period. Everything here belongs to the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace kelvo::detail {

struct HeardState {
  double position = 0;            // seconds into the source heard now
  std::uint64_t finished = 0;     // sources heard to their end
  double slope = 0;               // seconds of position per device frame from here on
  std::uint64_t frames_left = 0;  // device frames for which that slope holds
};

class HeardTimeline {
 public:
  static constexpr std::uint32_t kNoSwitch = std::numeric_limits<std::uint32_t>::max();

  struct Mark {
    std::uint64_t start = 0;  // device frame at which the period starts
    std::uint32_t frames = 0;
    std::uint32_t switch_at = kNoSwitch;  // frame of the period where the last hand-over in it happened
    double position_start = 0;
    double position_before_switch = 0;  // the ended source's last position
    double position_end = 0;
    bool next_started = false;  // at the switch a next source began (at 0); else the queue ran dry
    std::uint64_t finished_start = 0;
    std::uint64_t finished_end = 0;
  };

  // Forgets the marks: frames heard before the next mark read `state` (after a seek: its target).
  void reset(HeardState state) {
    count_ = 0;
    floor_ = state;
  }

  void add(const Mark& mark) {
    marks_[next_] = mark;
    next_ = (next_ + 1) % marks_.size();
    if (count_ < marks_.size()) ++count_;
  }

  // Where, at or after device frame `heard`, the queue runs dry (the last source's last frame has
  // been heard), and the finished count from there on; none when not in the marks.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dry_end_after(std::uint64_t heard) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Mark& m = marks_[(next_ + marks_.size() - count_ + i) % marks_.size()];
      if (m.switch_at == kNoSwitch || m.next_started) continue;
      if (const std::uint64_t end = m.start + m.switch_at; end >= heard) return std::make_pair(end, m.finished_end);
    }
    return std::nullopt;
  }

  // The state at device frame `heard`.
  HeardState at(std::uint64_t heard) const {
    if (count_ == 0) return floor_;
    // Newest first: the latest mark that starts at or before the heard frame.
    for (std::size_t i = 0; i < count_; ++i) {
      const Mark& m = marks_[(next_ + marks_.size() - 1 - i) % marks_.size()];
      if (m.start <= heard) return inside(m, heard - m.start);
    }
    // Earlier than every mark: the state before the first one, or the oldest one still kept.
    if (count_ < marks_.size()) return floor_;
    return start_of(marks_[next_]);
  }

 private:
  static HeardState start_of(const Mark& m) { return {m.position_start, m.finished_start}; }

  // Linear from `from` at frame `a` to `to` at frame `b` of the period, read at `offset`.
  static HeardState along(double from, double to, std::uint64_t a, std::uint64_t b, std::uint64_t offset,
                          std::uint64_t finished) {
    const double slope = b > a ? (to - from) / static_cast<double>(b - a) : 0.0;
    return {from + slope * static_cast<double>(offset - a), finished, slope, b - offset};
  }

  static HeardState inside(const Mark& m, std::uint64_t offset) {
    if (offset >= m.frames) return {m.position_end, m.finished_end};
    if (m.switch_at == kNoSwitch) return along(m.position_start, m.position_end, 0, m.frames, offset, m.finished_end);
    if (offset < m.switch_at)
      return along(m.position_start, m.position_before_switch, 0, m.switch_at, offset, m.finished_start);
    if (!m.next_started) return {m.position_before_switch, m.finished_end};  // ran dry: stays at the end
    return along(0.0, m.position_end, m.switch_at, m.frames, offset, m.finished_end);
  }

  std::array<Mark, 64> marks_{};  // 64 periods: far more than a device and a sound server hold
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  HeardState floor_{};
};

}  // namespace kelvo::detail
