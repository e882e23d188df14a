#include "shell/gl_probe.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvo {
namespace {

TEST(GlProbe, TellsCpuRenderersFromGpus) {
  struct Case {
    std::string_view renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Google SwiftShader", true},
      {"LLVMPIPE (LLVM 17.0.6, 128 bits)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Iris Xe Graphics)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace kelvo
