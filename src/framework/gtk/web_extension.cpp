// Web-process extension: rewrites request addresses that begin with a configured prefix, so an
// address the web view would send to the network (http://localfile.localhost/…) reaches a custom
// scheme handler instead. The page's security checks still see the original address.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>>& rewrites() {
  static std::vector<std::pair<std::string, std::string>> table;
  return table;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  std::string address(uri);
  for (const auto& [from, to] : rewrites()) {
    if (address.starts_with(from)) {
      webkit_uri_request_set_uri(request, (to + address.substr(from.size())).c_str());
      break;
    }
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  // The user data is an array of (from, to) prefix pairs.
  if (user_data && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE("a(ss)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, const_cast<GVariant*>(user_data));
    const char* from = nullptr;
    const char* to = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &from, &to)) rewrites().emplace_back(from, to);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
