// Port layout of the LV2 plugin, shared by the plugin and the generator of its description.
// The controls are those of the shared table, in its order, except that Bypass appears as the
// host's standard "enabled" switch (1 processes, 0 bypasses).
#pragma once

#include <cstdint>

#include "hosts/plugin/PluginControls.h"

namespace sonvarlv2 {

inline constexpr const char* PluginUri = "urn:sonvar:voice";

inline constexpr uint32_t PortInput = 0;
inline constexpr uint32_t PortOutput = 1;
inline constexpr uint32_t FirstControl = 2;
inline constexpr uint32_t PortLatency = FirstControl + sonvarplugin::ControlCount;
inline constexpr uint32_t PortCount = PortLatency + 1;

inline constexpr const char* EnabledSymbol = "enabled";

}  // namespace sonvarlv2
