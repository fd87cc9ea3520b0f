/*
 * Tests how the drawing path is chosen and how the preference behind that choice is read from and
 * written to the view settings. The first test hands choose_gpu_path a preference and a callback
 * that supplies the renderer name, so no display is needed. The second sends settings texts
 * through parse_view_settings and back through view_settings_text, with warnings gathered in a
 * vector.
 */
#include "host/gpu_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "view_settings.hpp"

namespace {

using tarnwick_gui::choose_gpu_path;
using tarnwick_gui::GpuPreference;

struct Case {
  GpuPreference preference;
  // nullopt means that no renderer name could be had, which is a separate case from an empty name.
  std::optional<std::string> renderer;
  bool accelerated;
  bool asks_renderer;
};

TEST(GpuPath, ChoosesByRendererUnlessForced) {
  // The AMD name contains "LLVM 15.0.6" and still has to be accelerated, so finding LLVM in a name
  // is not enough to call it software.
  const std::vector<Case> cases{
      // Mesa's and others' software renderers keep the CPU path, in any case of letters.
      {GpuPreference::automatic, "llvmpipe (LLVM 15.0.6, 256 bits)", false, true},
      {GpuPreference::automatic, "softpipe", false, true},
      {GpuPreference::automatic, "Software Rasterizer", false, true},
      {GpuPreference::automatic, "Mesa X11 swrast", false, true},
      {GpuPreference::automatic, "LAVAPIPE", false, true},
      // No context, or an empty name: nothing to accelerate with.
      {GpuPreference::automatic, std::nullopt, false, true},
      {GpuPreference::automatic, "", false, true},
      // Hardware renderers get the accelerated path.
      {GpuPreference::automatic, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true, true},
      {GpuPreference::automatic, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", true, true},
      {GpuPreference::automatic, "NVIDIA GeForce RTX 3060/PCIe/SSE2", true, true},
      // A preference decides without asking the display.
      {GpuPreference::never, "NVIDIA GeForce RTX 3060/PCIe/SSE2", false, false},
      {GpuPreference::always, "llvmpipe (LLVM 15.0.6, 256 bits)", true, false},
      {GpuPreference::always, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The callback counts its calls, which shows whether the renderer was asked for at all: once
    // for automatic, not once for never or always.
    const auto choice = choose_gpu_path(c.preference, [&] {
      ++asked;
      return c.renderer;
    });
    EXPECT_EQ(choice.accelerated, c.accelerated) << c.renderer.value_or("(none)");
    EXPECT_EQ(asked, c.asks_renderer ? 1 : 0) << c.renderer.value_or("(none)");
    EXPECT_FALSE(choice.reason.empty());
  }
}

TEST(GpuPath, PreferenceInTheViewFileOnlyWhenSet) {
  std::vector<std::string> warnings;
  auto settings = tarnwick_gui::parse_view_settings("{}", warnings);
  EXPECT_EQ(settings.gpu, GpuPreference::automatic);
  // The automatic preference is left out of the written text.
  EXPECT_EQ(tarnwick_gui::view_settings_text(settings).find("gpu"), std::string::npos);

  settings = tarnwick_gui::parse_view_settings(R"({"gpu": "always"})", warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(settings.gpu, GpuPreference::always);
  EXPECT_NE(tarnwick_gui::view_settings_text(settings).find(R"("gpu": "always")"), std::string::npos);

  // An unknown word and a wrong JSON type end alike: one warning, and the preference falls back to
  // automatic, so it is not written out either.
  for (const char* bad : {R"({"gpu": "sometimes"})", R"({"gpu": true})"}) {
    // The vector is shared by the cases; emptied here, the count of one below belongs to this text
    // alone.
    warnings.clear();
    settings = tarnwick_gui::parse_view_settings(bad, warnings);
    EXPECT_EQ(settings.gpu, GpuPreference::automatic) << bad;
    ASSERT_EQ(warnings.size(), 1u) << bad;
    EXPECT_NE(warnings[0].find("gpu must be"), std::string::npos) << warnings[0];
    EXPECT_EQ(tarnwick_gui::view_settings_text(settings).find("gpu"), std::string::npos) << bad;
  }
}

}  // namespace
