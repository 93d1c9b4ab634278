#include "framework/gtk/gtk_ipc.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/window_registry.h"
#include "framework/json.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace {

constexpr const char* kIpcHandler = "tovra";

// What a view's message handler knows: the bridge and the window.
struct Sender {
  std::weak_ptr<IpcBridge> bridge;
  std::string label;
};

}  // namespace

namespace {
constexpr size_t kHeldRepliesMax = 256;
}  // namespace

IpcBridge::IpcBridge(std::weak_ptr<App> app, PageKinds kinds, std::vector<std::string> scripts,
                     std::function<void()> before_message)
    : app_(std::move(app)),
      kinds_(std::move(kinds)),
      scripts_(std::move(scripts)),
      before_message_(std::move(before_message)) {
  if (auto a = app_.lock()) {
    auto queue = SerialQueue::start(a->runtime());
    if (queue)
      intake_ = std::move(*queue);
    else
      log::error("tovra_maps_macos", "The pages' messages cannot be taken: {}", queue.error());
  }
}

WebKitUserContentManager* IpcBridge::content_manager(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : scripts_) {
    WebKitUserScript* script = webkit_user_script_new(key_.fill(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  std::string signal = fmt::format("script-message-with-reply-received::{}", kIpcHandler);
  g_signal_connect_data(
      content, signal.c_str(),
      detail::callback(
          [](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            auto* sender = static_cast<Sender*>(data);
            if (auto bridge = sender->bridge.lock()) bridge->on_message(sender->label, value, reply);
            return TRUE;
          }),
      new Sender{weak_from_this(), label}, [](gpointer data, GClosure*) { delete static_cast<Sender*>(data); },
      GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler, nullptr);
  return content;
}

void IpcBridge::close() {
  unanswered_.clear();
  if (intake_) intake_->stop();
}

InvokeSource IpcBridge::source_of(const std::string& label) const {
  InvokeSource source;
  source.window = label;
  if (auto window = WindowRegistry::instance().find(label)) {
    const char* uri = webkit_web_view_get_uri(window->view);
    source.url = uri ? uri : "";
  }
  std::string scheme_prefix = kinds_.own_scheme + ":";
  source.kind = InvokeSource::Kind::Remote;
  if (!kinds_.own_scheme.empty() && source.url.starts_with(scheme_prefix)) source.kind = InvokeSource::Kind::OwnPage;
  for (const auto& prefix : kinds_.data_page_prefixes)
    if (source.url.starts_with(prefix)) source.kind = InvokeSource::Kind::LocalFile;
  return source;
}

void IpcBridge::hold_unanswered(HeldReply held) {
  if (unanswered_.size() >= kHeldRepliesMax) unanswered_.pop_front();
  unanswered_.push_back(std::move(held));
}

void IpcBridge::on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (before_message_) before_message_();  // a command may need the set-up step or another window
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The answer is written out on the thread that gives it; the main lane only hands it over.
  auto deliver = [reply, js](std::optional<std::string> text, std::string error) {
    (void)post_main([reply, js, text = std::move(text), error = std::move(error)] {
      if (text) {
        JSCValue* out = jsc_value_new_string(js, text->c_str());
        webkit_script_message_reply_return_value(reply, out);
        g_object_unref(out);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  auto answer = [deliver](Result<OrderedJson> result) {
    if (!result) return deliver(std::nullopt, std::move(result).error());
    deliver(result->dump(-1, ' ', false, OrderedJson::error_handler_t::replace), {});
  };
  // An answer that a command wrote as JSON text itself goes over as it is.
  auto answer_text = [deliver](std::string text) { deliver(std::move(text), {}); };
  // A message without this run's key did not come from our page scripts: it gets no answer at
  // all, so a frame probing the channel learns nothing.
  auto drop = [reply, js, weak = weak_from_this()] {
    log::error("tovra_maps_macos", "A message to the native side without this run's invoke key was dropped");
    (void)post_main([reply, js, weak] {
      HeldReply held{reply, js};
      if (auto self = weak.lock()) self->hold_unanswered(std::move(held));
    });
  };
  if (!jsc_value_is_string(value)) return drop();
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  // Reading the message (a bulk import can be tens of megabytes) and dispatching it happen on
  // the intake queue, one message at a time, so that commands keep their arrival order.
  auto take = [app = app_, key = key_, text = std::move(text), source = source_of(label), answer, answer_text, drop] {
    auto message = parse_json(text);
    if (!message || !message->is_object()) return drop();
    auto carried = message->find("key");
    if (carried == message->end() || !carried->is_string() || !key.matches(carried->get_ref<const std::string&>()))
      return drop();
    if (!message->contains("cmd") || !(*message)["cmd"].is_string()) return answer(fail("invalid IPC message"));
    auto a = app.lock();
    if (!a) return answer(fail(detail::shutting_down()));
    std::string command = (*message)["cmd"].get<std::string>();
    Json args = message->contains("args") ? std::move((*message)["args"]) : Json::object();
    a->invoke(std::move(command), Payload(std::move(args)), source, answer, answer_text);
  };
  Result<void> taken = fail(detail::shutting_down());
  if (intake_) taken = intake_->post(std::move(take));
  if (!taken) answer(fail(taken.error()));
}

}  // namespace tovra::gtk
