// The generated index of the asset table (internal to the config library).
#pragma once

#include <cstddef>

extern "C" const unsigned char kelvo_asset_blob[];

namespace kelvo::detail {

struct AssetStreamRef {
  std::size_t offset, size;
};
struct AssetEntryRef {
  const char* path;
  std::size_t stream;
};

extern const AssetStreamRef kAssetStreams[];
extern const std::size_t kAssetStreamCount;
extern const AssetEntryRef kAssetEntries[];  // sorted by path
extern const std::size_t kAssetEntryCount;

}  // namespace kelvo::detail
