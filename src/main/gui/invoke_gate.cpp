#include "main/gui/invoke_gate.h"

#include <fmt/format.h>

namespace tovra::main::gui {

Result<void> check_invocation(const Invocation& invocation) {
  const auto kind = invocation.source().kind;
  const bool trusted = kind == InvokeSource::Kind::OwnPage || kind == InvokeSource::Kind::Internal;
  if (!trusted) return fail(fmt::format("Command {} not allowed by ACL", invocation.command()));
  std::string_view name = invocation.command();
  constexpr std::string_view kPlugin = "plugin:";
  if (name.starts_with(kPlugin)) {
    auto rest = name.substr(kPlugin.size());
    auto module = rest.substr(0, rest.find('|'));
    if (!invocation.app().has_addon(module)) return fail(fmt::format("plugin {} not found", module));
  }
  return {};
}

}  // namespace tovra::main::gui
