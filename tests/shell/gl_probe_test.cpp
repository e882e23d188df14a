/*
 * Checks the two GPU probes: is_software_renderer sorts GL renderer strings into CPU rasterisers
 * and GPUs, whatever their letter case, and has_gpu_device decides from the names of the files in
 * a given device folder. device_folder builds such a folder under the temp directory for each
 * case, and it is removed afterwards.
 */
#include "shell/gl_probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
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
  // virgl counts as a GPU although its string names another GPU inside, and an empty string is not
  // software.
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

// A device folder holding the given files, as /dev would.
std::filesystem::path device_folder(std::initializer_list<const char*> files) {
  std::string folder = (std::filesystem::temp_directory_path() / "kelvo-dev-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in folder's own buffer; on failure an empty path is returned,
  // which the test asserts against.
  if (!mkdtemp(folder.data())) return {};
  for (const char* file : files) {
    const auto path = std::filesystem::path(folder) / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
  }
  return folder;
}

TEST(GlProbe, KnowsAMachineWithoutAGpuDeviceWithoutAskingADriver) {
  struct Case {
    std::initializer_list<const char*> files;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"null", "snd/pcmC0D0p"}, false},
      {{"dri/by-path/pci-0000:00:02.0-render"}, false},
      {{"dri/renderD128"}, true},
      {{"dri/card0"}, true},
      {{"nvidiactl", "nvidia0"}, true},
  };
  // A render node that only appears under dri/by-path gives false; dri/renderD128, dri/card0 or
  // the nvidia nodes give true.
  for (const auto& c : cases) {
    const auto dev = device_folder(c.files);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(has_gpu_device(dev), c.gpu) << dev;
    std::filesystem::remove_all(dev);
  }
}

}  // namespace
}  // namespace kelvo
