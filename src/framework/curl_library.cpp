#include "framework/curl_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "framework/log.h"

namespace tovra::curl {
namespace {

// Stand-ins for a library that could not be loaded: no handles, every call refused.
CURL* no_easy_init() { return nullptr; }
void no_easy_cleanup(CURL*) {}
CURLcode no_easy_option(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_info(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_perform(CURL*) { return CURLE_FAILED_INIT; }
CURLcode no_easy_pause(CURL*, int) { return CURLE_FAILED_INIT; }
const char* no_easy_strerror(CURLcode) { return "the HTTP library (libcurl) could not be loaded"; }
curl_slist* no_slist_append(curl_slist* list, const char*) { return list; }
void no_slist_free_all(curl_slist*) {}
int no_strnequal(const char*, const char*, size_t) { return 0; }
void no_free(void*) {}
CURLU* no_url() { return nullptr; }
void no_url_cleanup(CURLU*) {}
CURLUcode no_url_set(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
CURLUcode no_url_get(CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_OUT_OF_MEMORY; }
CURLM* no_multi_init() { return nullptr; }
CURLMcode no_multi_cleanup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_perform(CURLM*, int* running) {
  if (running) *running = 0;
  return CURLM_BAD_HANDLE;
}
CURLMcode no_multi_poll(CURLM*, curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_wakeup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMsg* no_multi_info_read(CURLM*, int* left) {
  if (left) *left = 0;
  return nullptr;
}

constexpr Library kMissing{no_easy_init,  no_easy_cleanup,  no_easy_option,    no_easy_info,      no_easy_perform,
                           no_easy_pause, no_easy_strerror, no_slist_append,   no_slist_free_all, no_strnequal,
                           no_free,       no_url,           no_url_cleanup,    no_url_set,        no_url_get,
                           no_multi_init, no_multi_cleanup, no_multi_handle,   no_multi_handle,   no_multi_perform,
                           no_multi_poll, no_multi_wakeup,  no_multi_info_read};

template <class F>
bool find(void* handle, const char* name, F& slot) {
  void* symbol = ::dlsym(handle, name);
  if (symbol) slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

Library load(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    log::error(log::kAppTarget, "The HTTP library could not be loaded: {}", why ? why : "unknown error");
    return kMissing;
  }
  Library lib = kMissing;
  const bool complete =
      find(handle, "curl_easy_init", lib.easy_init) && find(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
      find(handle, "curl_easy_setopt", lib.easy_setopt) && find(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
      find(handle, "curl_easy_perform", lib.easy_perform) && find(handle, "curl_easy_pause", lib.easy_pause) &&
      find(handle, "curl_easy_strerror", lib.easy_strerror) && find(handle, "curl_slist_append", lib.slist_append) &&
      find(handle, "curl_slist_free_all", lib.slist_free_all) && find(handle, "curl_strnequal", lib.strnequal) &&
      find(handle, "curl_free", lib.free) && find(handle, "curl_url", lib.url) &&
      find(handle, "curl_url_cleanup", lib.url_cleanup) && find(handle, "curl_url_set", lib.url_set) &&
      find(handle, "curl_url_get", lib.url_get) && find(handle, "curl_multi_init", lib.multi_init) &&
      find(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
      find(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
      find(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
      find(handle, "curl_multi_perform", lib.multi_perform) && find(handle, "curl_multi_poll", lib.multi_poll) &&
      find(handle, "curl_multi_wakeup", lib.multi_wakeup) && find(handle, "curl_multi_info_read", lib.multi_info_read);
  decltype(&::curl_global_init) global_init = nullptr;
  if (!complete || !find(handle, "curl_global_init", global_init)) {
    log::error(log::kAppTarget, "The HTTP library could not be loaded: {} lacks a function this program uses", soname);
    return kMissing;  // the handle stays: unloading a library that may have started threads is unsafe
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    log::error(log::kAppTarget, "The HTTP library could not be initialised");
    return kMissing;
  }
  return lib;
}

const Library& api() {
  static const Library library = load("libcurl.so.4");  // thread-safe, once
  return library;
}

}  // namespace tovra::curl
