// Custom URL schemes on WebKitGTK: the request goes to the handler on a worker thread (it may
// touch the disk) and the answer comes back on the main thread. A body of known, bounded length
// is read whole on that worker and handed to WebKit in memory; any other body is streamed
// through a GInputStream whose every read is a hop to GLib's thread pool.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "framework/gtk/gtk_internal.h"

extern "C" {
typedef struct {
  GInputStream parent_instance;
  std::shared_ptr<tovra::gtk::BodyReader>* reader;
} TovraBodyStream;

typedef struct {
  GInputStreamClass parent_class;
} TovraBodyStreamClass;
}

G_DEFINE_TYPE(TovraBodyStream, tovra_body_stream, G_TYPE_INPUT_STREAM)

static gssize tovra_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                     GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto* self = reinterpret_cast<TovraBodyStream*>(stream);
  auto read = (*self->reader)->read(static_cast<char*>(buffer), count);
  if (!read) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().c_str());
    return -1;
  }
  return static_cast<gssize>(*read);
}

static gboolean tovra_body_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void tovra_body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<TovraBodyStream*>(object);
  delete self->reader;
  self->reader = nullptr;
  G_OBJECT_CLASS(tovra_body_stream_parent_class)->finalize(object);
}

static void tovra_body_stream_class_init(TovraBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovra_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tovra_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tovra_body_stream_close;
}

static void tovra_body_stream_init(TovraBodyStream* self) { self->reader = nullptr; }

namespace tovra::gtk::detail {
namespace {

GInputStream* body_stream(std::shared_ptr<BodyReader> reader) {
  if (!reader) return g_memory_input_stream_new();
  auto* stream = static_cast<TovraBodyStream*>(g_object_new(tovra_body_stream_get_type(), nullptr));
  stream->reader = new std::shared_ptr<BodyReader>(std::move(reader));
  return G_INPUT_STREAM(stream);
}

struct SchemeEntry {
  SchemeHandler handler;
};

// Bodies up to this size are read on the worker and held in memory until WebKit has them;
// larger ones (whole map files) are streamed, so memory per request stays bounded.
constexpr std::uint64_t kInMemoryBodyLimit = 8u << 20;

struct Job {
  SchemeHandler handler;
  SchemeRequest request;
  SchemeResponse response;
  GBytes* bytes = nullptr;  // the body, when read whole on the worker
  std::optional<std::string> read_error;
  ~Job() {
    if (bytes) g_bytes_unref(bytes);
  }
};

// Reads a body of known, small length whole. The length was promised in the answer's headers,
// so a body that ends early or fails is an error, as it is when streamed.
void read_whole_body(Job& job) {
  auto& body = job.response.body;
  auto size = body ? body->size() : std::nullopt;
  if (!size || *size > kInMemoryBodyLimit) return;
  auto* data = static_cast<char*>(g_malloc(*size ? *size : 1));
  size_t filled = 0;
  while (filled < *size) {
    auto got = body->read(data + filled, static_cast<size_t>(*size) - filled);
    if (!got || *got == 0) {
      g_free(data);
      job.read_error = got ? std::string("the body ended early") : got.error();
      return;
    }
    filled += *got;
  }
  job.bytes = g_bytes_new_take(data, filled);
  body.reset();
}

void finish(WebKitURISchemeRequest* request, Job& job) {
  if (job.read_error) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, job.read_error->c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeResponse& answer = job.response;
  GInputStream* stream = job.bytes ? g_memory_input_stream_new_from_bytes(job.bytes) : body_stream(std::move(answer.body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (answer.content_type) webkit_uri_scheme_response_set_content_type(response, answer.content_type->c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  auto* job = new Job{entry->handler, {}, {}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->request.method = method ? method : "GET";
  job->request.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) job->request.range = std::string(range);
  }
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer user) {
        auto* request = static_cast<WebKitURISchemeRequest*>(user);
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        finish(request, *job);
        g_object_unref(request);
      },
      g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer task_data, GCancellable*) {
    auto* job = static_cast<Job*>(task_data);
    try {
      job->response = job->handler(job->request);
      read_whole_body(*job);
    } catch (...) {
      job->response = SchemeResponse{500, {{"Access-Control-Allow-Origin", "*"}}, std::nullopt, nullptr};
    }
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler) {
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, new SchemeEntry{std::move(handler)},
      [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tovra::gtk::detail
