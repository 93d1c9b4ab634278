/*
 * Checks an invocation against the built-in grants, which are loaded on the first call and reused
 * afterwards.
 */
#include "main/gui/invoke_gate.h"

#include "framework/acl.h"
#include "main/app_config.h"

namespace tovra::main::gui {

Result<void> check_invocation(const Invocation& invocation) {
  static const std::shared_ptr<const acl::GrantSet> grants = build_context().grants;
  return acl::check(*grants, invocation);
}

}  // namespace tovra::main::gui
