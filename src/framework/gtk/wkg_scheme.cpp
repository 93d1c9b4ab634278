// Custom URL schemes on WebKitGTK: the request goes to the handler as a task on the run time's
// blocking lane (it may touch the disk) and the answer comes back on the main lane. A body of
// known, bounded length is read whole in that task and handed to WebKit in memory; any other body
// is streamed through a GInputStream whose every read is such a task too.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/gtk/gtk_internal.h"

extern "C" {
typedef struct {
  GInputStream parent_instance;
  std::shared_ptr<tovra::gtk::BodyReader>* reader;
  std::weak_ptr<tovra::App>* app;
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

// WebKit reads the body with asynchronous reads: each is a task on the run time's blocking lane
// whose completion comes back on the loop that asked (not GLib's own thread pool).
static void tovra_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                                         GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto* self = reinterpret_cast<TovraBodyStream*>(stream);
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  auto app = self->app ? self->app->lock() : nullptr;
  if (!app) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the application is shutting down");
    g_object_unref(task);
    return;
  }
  auto outcome = std::make_shared<tovra::Result<size_t>>(size_t{0});
  auto started = app->runtime().start(
      tovra::Lane::Blocking,
      [reader = *self->reader, buffer, count, outcome](const tovra::CancelToken&) {
        *outcome = reader->read(static_cast<char*>(buffer), count);
      },
      [task, outcome]() {
        if (*outcome)
          g_task_return_int(task, static_cast<gssize>(**outcome));
        else
          g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", outcome->error().c_str());
        g_object_unref(task);
      });
  if (!started) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", started.error().c_str());
    g_object_unref(task);
  }
}

static gssize tovra_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

static gboolean tovra_body_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void tovra_body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<TovraBodyStream*>(object);
  delete self->reader;
  self->reader = nullptr;
  delete self->app;
  self->app = nullptr;
  G_OBJECT_CLASS(tovra_body_stream_parent_class)->finalize(object);
}

static void tovra_body_stream_class_init(TovraBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovra_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tovra_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->read_async = tovra_body_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = tovra_body_stream_read_finish;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tovra_body_stream_close;
}

static void tovra_body_stream_init(TovraBodyStream* self) {
  self->reader = nullptr;
  self->app = nullptr;
}

namespace tovra::gtk::detail {
namespace {

GInputStream* body_stream(std::shared_ptr<BodyReader> reader, std::weak_ptr<App> app) {
  if (!reader) return g_memory_input_stream_new();
  auto* stream = static_cast<TovraBodyStream*>(g_object_new(tovra_body_stream_get_type(), nullptr));
  stream->reader = new std::shared_ptr<BodyReader>(std::move(reader));
  stream->app = new std::weak_ptr<App>(std::move(app));
  return G_INPUT_STREAM(stream);
}

struct SchemeEntry {
  SchemeHandler handler;
  std::weak_ptr<App> app;
};

// Bodies up to this size are read on the worker and held in memory until WebKit has them;
// larger ones (whole map files) are streamed, so memory per request stays bounded.
constexpr std::uint64_t kInMemoryBodyLimit = 8u << 20;

struct Job {
  SchemeHandler handler;
  std::weak_ptr<App> app;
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

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, Job& job) {
  if (job.read_error) return finish_with_error(request, *job.read_error);
  SchemeResponse& answer = job.response;
  GInputStream* stream =
      job.bytes ? g_memory_input_stream_new_from_bytes(job.bytes) : body_stream(std::move(answer.body), job.app);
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
  auto job = std::make_shared<Job>();
  job->handler = entry->handler;
  job->app = entry->app;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->request.method = method ? method : "GET";
  job->request.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) job->request.range = std::string(range);
  }
  auto app = entry->app.lock();
  if (!app) return finish_with_error(request, "the application is shutting down");
  // The answer is handed to WebKit on the loop that asked: the main lane.
  g_object_ref(request);
  auto started = app->runtime().start(
      Lane::Blocking,
      [job](const CancelToken&) {
        try {
          job->response = job->handler(job->request);
          read_whole_body(*job);
        } catch (...) {
          job->response = SchemeResponse{500, {{"Access-Control-Allow-Origin", "*"}}, std::nullopt, nullptr};
        }
      },
      [job, request]() {
        finish(request, *job);
        g_object_unref(request);
      });
  if (!started) {
    finish_with_error(request, started.error());
    g_object_unref(request);
  }
}

}  // namespace

void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                     std::weak_ptr<App> app) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         new SchemeEntry{std::move(handler), std::move(app)},
                                         [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tovra::gtk::detail
