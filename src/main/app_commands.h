#pragma once
// The application's own commands: show_main_window, check_online_status, get_app_version,
// get_data_directory.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "framework/command.h"

namespace tovra::main {

inline constexpr std::string_view kAppVersion = "1.2.1";
inline constexpr auto kHealthTimeout = std::chrono::seconds(5);

std::span<const CommandSpec> app_commands();

// HEAD {origin}/api/v1/health within five seconds: true for a 2xx answer, false otherwise.
bool check_online(const std::string& service_origin, std::chrono::milliseconds timeout = kHealthTimeout);

}  // namespace tovra::main
