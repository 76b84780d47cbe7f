#pragma once
// How the program's web view draws, in a header of its own so that the bare view the CPU
// benchmark measures draws exactly the same way.
//
// The page is drawn without accelerated compositing: a frame then repaints only what changed
// in it (the meters' canvases, a turning disc) and hands GTK that region alone. Composited,
// every frame of the whole view went through GL (software GL where there is no GPU) and
// reached the X server whole, through shared-memory buffers of the view's size made and
// dropped as it went. WebKit recomposites only the damaged region, and the small canvases
// are drawn on the CPU, which costs less than an upload through a GL context for every
// frame. A WebKit that does not know a feature leaves it out.

#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

namespace shell {

inline void set_view_drawing(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  constexpr std::pair<std::string_view, bool> kWanted[] = {
      {"UseDamagingInformationForCompositing", true},
      {"CanvasUsesAcceleratedDrawing", false},
  };
  auto* list = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(list); ++i) {
    auto* feature = webkit_feature_list_get(list, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (const auto& [name, enabled] : kWanted)
      if (id == name) webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
  }
  webkit_feature_list_unref(list);
}

}  // namespace shell
