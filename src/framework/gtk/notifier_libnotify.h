#pragma once
// Desktop notifications through libnotify (the freedesktop notification service on the session
// bus). No toolkit type appears in this header.
#include <memory>
#include <string>

#include "framework/notifier.h"
#include "framework/runtime.h"

namespace tovra::gtk {

// A notifier that shows each notification from one service task of `runtime`, so neither the
// caller nor the event loop waits for the notification service.
std::shared_ptr<Notifier> libnotify_notifier(Runtime& runtime, std::string app_name);

}  // namespace tovra::gtk
