/*
 * Lets a WebDriver session drive the application's web views. allow_automation switches automation
 * on for the web context and connects one heap-allocated Session, which then serves as the user
 * data of the signal handlers. When a driver's session starts, it is given the product name, and
 * its requests for a view are answered from the window registry, one view per request. When it
 * closes, the quit callback runs.
 */
#include "framework/gtk/gtk_automation.h"

#include <memory>
#include <vector>

#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/window_registry.h"
#include "framework/log.h"

namespace tovra::gtk {
namespace {

struct Session {
  std::string product_name;
  std::function<void()> before_views;
  std::function<void()> quit;
  // Views handed out so far, which is also the index of the next one in the order that next_view
  // rebuilds on each request.
  size_t handed = 0;

  // The driver asks for a view to start with: the main window's first, then the others.
  WebKitWebView* next_view() {
    // Must run before the registry is read, or windows made by this step would be absent from the
    // order.
    if (before_views) before_views();
    std::vector<WebKitWebView*> order;
    auto windows = WindowRegistry::instance().all();
    for (const auto& w : windows)
      if (w.label == "main") order.push_back(w.view);
    for (const auto& w : windows)
      if (w.label != "main") order.push_back(w.view);
    // If the registry lists a, main, b, the order is main, a, b. Three requests get these in turn;
    // a fourth finds handed at 3 and gets null.
    if (handed < order.size()) {
      log::info(log::kAppTarget, "The test driver takes view {} of {}", handed + 1, order.size());
      return order[handed++];
    }
    return nullptr;
  }

  void started(WebKitAutomationSession* session) {
    log::info(log::kAppTarget, "A test driver's session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     detail::callback([](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       return static_cast<Session*>(data)->next_view();
                     }),
                     this);
    g_signal_connect(session, "will-close", detail::callback([](WebKitAutomationSession*, gpointer data) {
                       log::info(log::kAppTarget, "The test driver's session closes: quitting");
                       if (auto& quit = static_cast<Session*>(data)->quit) quit();
                     }),
                     this);
  }
};

}  // namespace

void allow_automation(WebKitWebContext* context, std::string product_name, std::function<void()> before_views,
                      std::function<void()> quit) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the web context, which lives as long as the process.
  auto* session = new Session{std::move(product_name), std::move(before_views), std::move(quit)};
  // The closure owns the Session: the destroy notification deletes it when the handler is
  // disconnected or the context goes.
  g_signal_connect_data(
      context, "automation-started", detail::callback([](WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
        static_cast<Session*>(data)->started(s);
      }),
      session, [](gpointer data, GClosure*) { delete static_cast<Session*>(data); }, GConnectFlags(0));
}

}  // namespace tovra::gtk
