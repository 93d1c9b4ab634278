#pragma once
// The application handle shared by the framework and every command: state registry, run time,
// events, windows, add-ons and the way into the command handler.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/data_dir.h"
#include "framework/command.h"
#include "framework/events.h"
#include "framework/invocation.h"
#include "framework/runtime.h"
#include "framework/state_registry.h"
#include "framework/windows.h"

namespace tovra {

struct AppSettings {
  // Origin of the maker's service (scheme and host, no trailing slash).
  std::string service_origin;
};

// The command handler answers true ("handled") when it took the invocation.
using CommandHandler = std::function<bool(Invocation)>;
// An add-on module's commands by name (the command part of "plugin:MODULE|COMMAND").
using AddonCommands = std::map<std::string, Command, std::less<>>;
// A module that reads the command name itself; it runs on a worker and answers true when it
// took the invocation.
using AddonHandler = std::function<bool(std::string_view command, Invocation)>;
// Decides whether a sender may invoke a command; an error is the answer.
using InvokeGate = std::function<Result<void>(const Invocation&)>;

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(AppSettings settings);
  ~App();

  const AppSettings& settings() const { return settings_; }
  StateRegistry& states() { return states_; }
  Runtime& runtime() { return *runtime_; }

  // Resolved anew on every call.
  Result<std::filesystem::path> data_dir() const { return resolve_data_dir(); }

  void add_event_sink(std::shared_ptr<EventSink> sink);
  void emit(std::string_view event, const OrderedJson& payload);
  // An event that supersedes the earlier one of its name and `key` (the progress of one download).
  void emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload);
  // An event for the pages of the window labelled `window` only.
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload);

  void set_window_host(std::shared_ptr<WindowHost> host);
  std::shared_ptr<WindowHost> windows() const;

  void register_addon(std::string module, AddonCommands commands);
  void register_addon(std::string module, AddonHandler handler);
  bool has_addon(std::string_view module) const;
  void set_command_handler(CommandHandler handler);
  void set_invoke_gate(InvokeGate gate);

  // Delivers one invocation: the gate, then add-on commands ("plugin:MODULE|COMMAND") or the
  // command handler; a name nobody handles is answered "Command {} not found". A receiver that
  // writes answers out as text gives `text_reply` too (TextReply).
  void invoke(std::string command, Payload payload, InvokeSource source, Reply reply, TextReply text_reply = {});

  // Asks the application to exit with `code` (the GUI ends its event loop).
  void set_exit_handler(std::function<void(int)> handler);
  void request_exit(int code);

  // Stops every task (through their tokens) and joins the run time's threads, waiting at most
  // `grace` when given. True when all ended; a later call waits again for what is left. Called
  // once the event loop has ended, before the process exits.
  bool shutdown(std::optional<std::chrono::milliseconds> grace);

 private:
  explicit App(AppSettings settings);

  AppSettings settings_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
  std::shared_ptr<WindowHost> windows_;
  struct Addon {
    std::shared_ptr<const AddonCommands> commands;
    AddonHandler handler;
  };
  std::map<std::string, Addon, std::less<>> addons_;
  CommandHandler command_handler_;
  InvokeGate gate_;
  std::function<void(int)> exit_handler_;
};

template <class T>
Result<std::shared_ptr<T>> Invocation::state(std::string_view field) const {
  auto found = app().states().get<T>();
  if (!found) return fail(state_error(field));
  return found;
}

}  // namespace tovra
