#pragma once
// One command invocation from a web view (or a test): the command name, its arguments, the
// sender and a responder that answers exactly once. An invocation dropped without an answer is
// answered with an error, so the page's promise never hangs.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "framework/args.h"
#include "framework/json.h"
#include "framework/result.h"

namespace tovra {

class App;

// The arguments: normally one JSON object; a raw-bytes payload is possible from the IPC.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// Who sent the invocation. A source nobody described is the least trusted one, a page from
// elsewhere; only the native side itself, asking by name for `native()`, passes every check.
struct InvokeSource {
  enum class Kind { OwnPage, LocalFile, Remote, Native };
  Kind kind = Kind::Remote;
  std::string window;  // label of the sending window, empty when none
  std::string url;     // the sending page's address

  // The native side's own call (a test, the tray, a tool): not checked against the grants.
  static InvokeSource native() { return InvokeSource{Kind::Native, {}, {}}; }
};

// Answers keep the member order their command gave them (records in the order of their fields);
// objects built as plain `Json` arrive with their keys in ascending order.
using Reply = std::function<void(Result<OrderedJson>)>;
// Takes an answer already written as JSON text (stored records passed through as they are). A
// receiver that writes answers out gives one, so the text goes to the page as it is; without one
// such an answer reaches the Reply parsed.
using TextReply = std::function<void(std::string json_text)>;

class Responder {
 public:
  Responder(std::string command, Reply reply, TextReply text_reply = {});
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // The first answer wins; later ones are ignored.
  void answer(Result<OrderedJson> result);
  // A value given as its JSON text, which the command vouches for (written by the JSON writer).
  void answer_text(std::string json_text);
  bool answered() const { return answered_.load(); }

 private:
  std::string command_;
  Reply reply_;
  TextReply text_reply_;
  std::atomic<bool> answered_{false};
};

class Invocation {
 public:
  Invocation(std::shared_ptr<App> app, std::string command, Payload payload, InvokeSource source, Reply reply,
             TextReply text_reply = {});

  const std::string& command() const { return inner_->command; }
  const Payload& payload() const { return inner_->payload; }
  const InvokeSource& source() const { return inner_->source; }
  App& app() const { return *inner_->app; }
  std::shared_ptr<App> app_handle() const { return inner_->app; }

  // A required argument: "invalid args `{key}` for command `{cmd}`: {reason}".
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return fail(value.error());
    if (!*value) {
      if constexpr (de::is_optional_v<T>) {
        return T{};
      } else {
        return fail(arg_error(key, fmt::format("command {} missing required key {}", command(), key)));
      }
    }
    auto decoded = de::decode<T>(**value);
    if (!decoded) return fail(arg_error(key, decoded.error()));
    return decoded;
  }

  // An optional argument: absent or null is nullopt.
  template <class T>
  Result<std::optional<T>> opt_arg(std::string_view key) const {
    return arg<std::optional<T>>(key);
  }

  // A state object from the registry, or the framework's "state not managed" error. `field` is
  // the handler's name for it.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field = "state") const;

  void resolve(OrderedJson value) const { inner_->responder->answer(std::move(value)); }
  void reject(std::string error) const { inner_->responder->answer(fail(std::move(error))); }
  void answer(Result<OrderedJson> result) const { inner_->responder->answer(std::move(result)); }
  // Plain JSON (keys ascending) is moved over rather than copied.
  void answer(Result<Json> result) const {
    if (!result) return reject(std::move(result).error());
    resolve(to_ordered(std::move(*result)));
  }
  // A value already written as JSON text: passed on as it is where the receiver writes answers out.
  void answer_text(Result<std::string> json_text) const {
    if (!json_text) return reject(std::move(json_text).error());
    inner_->responder->answer_text(std::move(*json_text));
  }
  bool answered() const { return inner_->responder->answered(); }

 private:
  // The argument's JSON value, nullptr when absent; an error for a bytes payload.
  Result<const Json*> lookup(std::string_view key) const;
  std::string arg_error(std::string_view key, std::string_view reason) const;
  std::string state_error(std::string_view field) const;

  struct Inner {
    std::shared_ptr<App> app;
    std::string command;
    Payload payload;
    InvokeSource source;
    std::shared_ptr<Responder> responder;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace tovra
