#pragma once
#include <string_view>

namespace tovra::p2p {

// Every log line of peer sharing carries this target.
inline constexpr std::string_view kLogTarget = "tovra_maps_macos::p2p";

}  // namespace tovra::p2p
