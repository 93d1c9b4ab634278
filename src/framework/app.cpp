/*
 * Holds the application's shared registrations (event sinks, window host, add-ons, command
 * handler, gate, exit handler) and routes invocations and events to them. One mutex guards these
 * members. Methods that call out copy what they need under the lock and release it first, so a
 * callback may call back into App without deadlock. An invocation passes the gate, then goes to an
 * add-on's lane or to the command handler on the calling thread.
 */
#include "framework/app.h"

namespace tovra {

// The constructor is private, which std::make_shared cannot reach. The shared_ptr is required,
// because invoke calls shared_from_this.
std::shared_ptr<App> App::create(AppSettings settings) { return std::shared_ptr<App>(new App(std::move(settings))); }

App::App(AppSettings settings) : settings_(std::move(settings)), runtime_(std::make_unique<Runtime>()) {}

App::~App() = default;

void App::add_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void App::emit(std::string_view event, const OrderedJson& payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  // The sinks run on the copy: one added meanwhile misses this event, and the copied pointers keep
  // each sink alive until the loop ends.
  for (auto& sink : sinks) sink->emit(event, payload);
}

void App::emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (auto& sink : sinks) sink->emit_superseding(event, key, payload);
}

void App::emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (auto& sink : sinks) sink->emit_to(window, event, payload);
}

// Does not take mutex_: tasks that are still finishing may emit events, and would block on the
// lock while this waits for them.
bool App::shutdown(std::optional<std::chrono::milliseconds> grace) { return runtime_->shutdown(grace); }

void App::set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(host);
}

std::shared_ptr<WindowHost> App::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void App::register_addon(std::string module, AddonCommands commands) {
  std::lock_guard lock(mutex_);
  // Registering a module again replaces its earlier entry, of either kind. The table sits behind a
  // shared_ptr to const, so a call that has already copied the entry keeps using the old table.
  addons_[std::move(module)] = Addon{std::make_shared<const AddonCommands>(std::move(commands)), nullptr};
}

void App::register_addon(std::string module, AddonHandler handler) {
  std::lock_guard lock(mutex_);
  addons_[std::move(module)] = Addon{nullptr, std::move(handler)};
}

bool App::has_addon(std::string_view module) const {
  std::lock_guard lock(mutex_);
  return addons_.find(module) != addons_.end();
}

void App::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void App::set_invoke_gate(InvokeGate gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

// Splits "plugin:window|title" into module "window" and command "title". The add-on, gate and
// handler are all taken under one lock, so a call sees one consistent set of registrations.
void App::invoke(std::string command, Payload payload, InvokeSource source, Reply reply, TextReply text_reply) {
  constexpr std::string_view kPluginPrefix = "plugin:";
  InvokeGate gate;
  CommandHandler handler;
  std::optional<Addon> addon;
  std::string addon_command;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
    handler = command_handler_;
    std::string_view name = command;
    if (name.starts_with(kPluginPrefix)) {
      auto rest = name.substr(kPluginPrefix.size());
      auto bar = rest.find('|');
      if (bar != std::string_view::npos) {
        auto it = addons_.find(rest.substr(0, bar));
        if (it != addons_.end()) {
          addon = it->second;
          addon_command = std::string(rest.substr(bar + 1));
        }
      }
    }
  }
  // The command is moved into the invocation next, so a copy is kept for the checks and error
  // texts below.
  std::string name = command;
  Invocation inv(shared_from_this(), std::move(command), std::move(payload), std::move(source), std::move(reply),
                 std::move(text_reply));
  // The gate comes before any "not found" answer, so a refused sender gets the gate's error even
  // for an unknown module.
  if (gate) {
    if (auto allowed = gate(inv); !allowed) {
      inv.reject(allowed.error());
      return;
    }
  }
  // A plugin name without a bar does not end here. It goes on to the command handler like an
  // ordinary command.
  if (!addon && name.starts_with(kPluginPrefix) && name.find('|') != std::string::npos) {
    auto rest = std::string_view(name).substr(kPluginPrefix.size());
    return inv.reject(fmt::format("plugin {} not found", rest.substr(0, rest.find('|'))));
  }
  if (addon) {
    // Add-on commands touch the disk too: they run on their lane, never on the caller's thread.
    // An add-on names the command without its module.
    if (addon->commands) {
      auto it = addon->commands->find(addon_command);
      if (it == addon->commands->end()) return inv.reject(fmt::format("Command {} not found", addon_command));
      return dispatch(it->second, std::move(inv));
    }
    // The closure owns the handler and the command name, because it may run after invoke has
    // returned. The call is passed on as a copy, so that it can still be checked and rejected
    // afterwards.
    auto by_name = [handler = std::move(addon->handler), addon_command](Invocation call) {
      if (!handler(addon_command, call) && !call.answered())
        call.reject(fmt::format("Command {} not found", addon_command));
    };
    return dispatch(Command{Lane::Worker, std::move(by_name)}, std::move(inv));
  }
  bool handled = false;
  // The command handler runs on the caller's thread, so an exception is turned into an error
  // answer here instead of unwinding into the caller.
  try {
    if (handler) handled = handler(inv);
  } catch (const std::exception& e) {
    inv.reject(fmt::format("command {} failed: {}", name, e.what()));
    return;
  }
  // A handler that returned false but has already answered must not be answered a second time.
  if (!handled && !inv.answered()) inv.reject(fmt::format("Command {} not found", name));
}

void App::set_exit_handler(std::function<void(int)> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

void App::request_exit(int code) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = exit_handler_;
  }
  // The handler was copied out of the lock, so it may use App again. Without one the process ends
  // here and the call does not return.
  if (handler)
    handler(code);
  else
    std::exit(code);
}

}  // namespace tovra
