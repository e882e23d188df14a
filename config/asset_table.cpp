/*
 * Looks assets up by path in a generated, path-sorted index and inflates their Brotli streams on
 * demand from one linked blob. find_entry binary-searches the index, stream_bytes cuts the entry's
 * stream out of kelvo_asset_blob by offset and size, and brotli_decode inflates it. Nothing is
 * cached, so each asset_get call decodes again. asset_list and asset_stored_bytes only read the
 * index and never decode.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "config/asset_data.hpp"

namespace kelvo {
namespace {

using detail::kAssetEntries;
using detail::kAssetEntryCount;
using detail::kAssetStreams;

// index must be below kAssetStreamCount. The view points into static data, so it stays valid for
// the life of the program.
std::string_view stream_bytes(std::size_t index) {
  const auto& s = kAssetStreams[index];
  return {reinterpret_cast<const char*>(kelvo_asset_blob) + s.offset, s.size};
}

const detail::AssetEntryRef* find_entry(std::string_view path) {
  const auto* begin = kAssetEntries;
  const auto* end = kAssetEntries + kAssetEntryCount;
  // lower_bound needs kAssetEntries sorted by path in the same byte-wise string_view order. The
  // equality test that follows rejects the next larger path, such as "/a.js" when "/a" is asked
  // for.
  const auto* it = std::lower_bound(begin, end, path, [](const detail::AssetEntryRef& e, std::string_view p) {
    return std::string_view(e.path) < p;
  });
  return (it != end && std::string_view(it->path) == path) ? it : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  char buffer[16384];
  for (;;) {
    auto* next_out = reinterpret_cast<uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    // Each pass decodes into the 16 KiB buffer. When the decoder needs more output, the loop
    // appends what was produced and runs again.
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
    // Trailing bytes after a complete stream make the whole decode fail, as does a corrupt stream
    // or input that ends mid-stream.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
  }
}

std::optional<std::string> asset_get(std::string_view path) {
  const auto* entry = find_entry(path);
  if (!entry) return std::nullopt;
  return brotli_decode(stream_bytes(entry->stream));
}

std::vector<AssetInfo> asset_list() {
  std::vector<AssetInfo> out;
  out.reserve(kAssetEntryCount);
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    const auto& e = kAssetEntries[i];
    // stored_bytes is the stream's compressed size, so two paths that share a stream both report
    // it.
    out.push_back({e.path, e.stream, kAssetStreams[e.stream].size});
  }
  return out;
}

std::size_t asset_stored_bytes() {
  std::size_t total = 0;
  // Counts each stream once, however many paths point at it.
  for (std::size_t i = 0; i < detail::kAssetStreamCount; ++i) total += kAssetStreams[i].size;
  return total;
}

}  // namespace kelvo
