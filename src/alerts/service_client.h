#pragma once
// The client side of the maker's event service (recent disaster events inside a bounding box) and
// alert service (the signed-in user's alert history).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_state.h"
#include "alerts/alerts_db.h"
#include "alerts/records.h"
#include "framework/cancel.h"

namespace tovra::alerts {

// A body larger than this fails the request: a broken or hostile server cannot exhaust memory.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

struct ServiceRequestOptions {
  std::string origin;  // the maker's service origin, no trailing slash
  std::chrono::milliseconds timeout{30'000};
  // Set, it abandons the transfer (a stopped loop does not wait for its request).
  std::shared_ptr<const CancelToken> cancel;
};

// "-125,24.5,-66.9,49": west, south, east, north, each the shortest text that reads back to the
// same double, never with an exponent.
std::string bbox_text(const MapRegion& bounds);
std::string format_coordinate(double value);

// The events of at least the settings' minimum severity in the region, in the service's order;
// or "Request failed: {}", "API error: {}", "Failed to parse response: {}".
Result<std::vector<DisasterEvent>> fetch_events_for_region(const MapRegion& bounds, const AlertSettings& settings,
                                                           const ServiceRequestOptions& options);

// The signed-in user's alert history (one page of 50). A token that cannot stand in a header
// fails before anything is sent. The token never appears in an error text.
Result<std::vector<UserAlert>> fetch_alert_history(std::string_view token, const ServiceRequestOptions& options);

}  // namespace tovra::alerts
