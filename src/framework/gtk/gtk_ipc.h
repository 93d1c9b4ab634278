#pragma once
// The pages' way in. Every window's view gets the page scripts (carrying this run's invoke key)
// and a message handler with reply. Messages are read and handed to App::invoke one at a time, in
// arrival order, on a serial queue of the run time; each answer goes back to its page from the
// main lane. A message without this run's key gets no answer at all.
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/invoke_key.h"

namespace tovra::gtk {

struct PageKinds {
  std::string own_scheme;                       // pages of this scheme are the application's own
  std::vector<std::string> data_page_prefixes;  // addresses of pages that are data
};

class IpcBridge : public std::enable_shared_from_this<IpcBridge> {
 public:
  // `before_message` runs on the window's thread before a message is taken (the rest of the
  // start may be needed by a command).
  IpcBridge(std::weak_ptr<App> app, PageKinds kinds, std::vector<std::string> scripts,
            std::function<void()> before_message);

  // A new content manager for the view of window `label`: the page scripts and the handler.
  WebKitUserContentManager* content_manager(const std::string& label);

  // After the loop has ended (window's thread): the replies held back are let go, the queue stops.
  void close();

  // Who the page now in window `label` is (window's thread).
  InvokeSource source_of(const std::string& label) const;

  // WebKit answers a released reply with an empty value, so a dropped message's reply is kept
  // unanswered, up to a bound (past it the oldest goes), until the loop ends.
  struct HeldReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
    HeldReply(HeldReply&& other) noexcept
        : reply(std::exchange(other.reply, nullptr)), js(std::exchange(other.js, nullptr)) {}
    HeldReply& operator=(HeldReply&& other) noexcept {
      std::swap(reply, other.reply);
      std::swap(js, other.js);
      return *this;
    }
    ~HeldReply() {
      if (reply) webkit_script_message_reply_unref(reply);
      if (js) g_object_unref(js);
    }
  };

 private:
  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  void hold_unanswered(HeldReply held);

  std::weak_ptr<App> app_;
  PageKinds kinds_;
  std::vector<std::string> scripts_;
  std::function<void()> before_message_;
  const InvokeKey key_ = InvokeKey::generate();
  std::shared_ptr<SerialQueue> intake_;
  std::deque<HeldReply> unanswered_;  // window's thread only
};

}  // namespace tovra::gtk
