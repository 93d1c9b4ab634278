/*
 * Gives the alerting code one shared target for its log lines.
 */
#pragma once
#include <string_view>

namespace tovra::alerts {

inline constexpr std::string_view kLogTarget = "tovra_maps_macos::alerts";

}  // namespace tovra::alerts
