/*
 * Carries one command call from its arguments to its single answer. Invocation keeps everything in
 * one shared Inner, so copies of it share the payload and the Responder, and arguments are looked
 * up in the payload as they are asked for. The Responder's atomic flag lets one answer through;
 * when the last copy goes without having answered, its destructor sends an error.
 */
#include "framework/invocation.h"

#include <limits>

#include "framework/app.h"

namespace tovra {

Responder::Responder(std::string command, Reply reply, TextReply text_reply)
    : command_(std::move(command)), reply_(std::move(reply)), text_reply_(std::move(text_reply)) {}

Responder::~Responder() {
  if (!answered_.exchange(true) && reply_) reply_(fail(fmt::format("command {} ended without an answer", command_)));
}

void Responder::answer(Result<OrderedJson> result) {
  if (answered_.exchange(true)) return;
  // The callback is moved out and the member cleared, so whatever it captured is released when
  // this call returns, not when the Responder dies.
  auto reply = std::move(reply_);
  reply_ = nullptr;
  if (reply) reply(std::move(result));
}

void Responder::answer_text(std::string json_text) {
  if (answered_.exchange(true)) return;
  auto reply = std::move(reply_);
  auto text_reply = std::move(text_reply_);
  reply_ = nullptr;
  text_reply_ = nullptr;
  if (text_reply) return text_reply(std::move(json_text));
  // The text is the program's own: no depth limit applies to it.
  if (reply) reply(parse_ordered_json(json_text, std::numeric_limits<int>::max()));
}

Invocation::Invocation(std::shared_ptr<App> app, std::string command, Payload payload, InvokeSource source, Reply reply,
                       TextReply text_reply)
    : inner_(std::make_shared<Inner>()) {
  inner_->app = std::move(app);
  inner_->command = std::move(command);
  inner_->payload = std::move(payload);
  inner_->source = std::move(source);
  // Reads the stored command because the parameter was already moved from above; this line must
  // stay after that assignment.
  inner_->responder = std::make_shared<Responder>(inner_->command, std::move(reply), std::move(text_reply));
}

Result<const Json*> Invocation::lookup(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(inner_->payload))
    return fail(arg_error(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
  const Json& body = std::get<Json>(inner_->payload);
  // A body that is not an object counts as having no arguments: optional ones come out empty,
  // required ones are reported missing.
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto it = body.find(key);
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

std::string Invocation::arg_error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), reason);
}

std::string Invocation::state_error(std::string_view field) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command());
}

}  // namespace tovra
