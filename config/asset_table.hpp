// The web application's build output, carried inside the program as one Brotli stream per
// distinct file. Paths whose files have the same bytes share one stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// The decoded bytes of the asset at `path` (absolute, e.g. "/index.html"), or nothing.
std::optional<std::string> asset_get(std::string_view path);

struct AssetInfo {
  std::string_view path;
  std::size_t stream;        // index of the stream the path points at
  std::size_t stored_bytes;  // compressed size of that stream
};
// Every path of the table, in path order.
std::vector<AssetInfo> asset_list();
// Total bytes of the distinct compressed streams.
std::size_t asset_stored_bytes();

// Decodes one complete Brotli stream; nothing when it is corrupt or truncated.
std::optional<std::string> brotli_decode(std::string_view stream);

}  // namespace kelvo
