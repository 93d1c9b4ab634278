/*
 * Builds the table of libcurl functions that callers go through, or a table of refusals with the
 * same shape. load() opens the library, overwrites a copy of the refusing table slot by slot,
 * checks that nothing was missing, then runs curl's global initialisation; a failure at any of
 * these steps logs the reason and returns the refusing table whole. api() keeps one such result
 * for the life of the process, so callers need no test for a null function pointer.
 */
#include "framework/curl_library.h"

#include <cstdarg>
#include <string>

#include "framework/lazy_library.h"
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
// Hands the caller's list back unchanged, so a list that starts null stays null and there is
// nothing for no_slist_free_all to release.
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
  // Zeroed so that a loop that runs while transfers are active ends instead of reading an unset
  // count.
  if (running) *running = 0;
  return CURLM_BAD_HANDLE;
}
CURLMcode no_multi_poll(CURLM*, curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_wakeup(CURLM*) { return CURLM_BAD_HANDLE; }
CURLMsg* no_multi_info_read(CURLM*, int* left) {
  if (left) *left = 0;
  return nullptr;
}

// Positional: the order must follow the members of Library in the header. Some slots share a
// signature, so swapping multi_cleanup and multi_wakeup, say, would still compile. no_multi_handle
// appears twice because it serves both add and remove.
constexpr Library kMissing{no_easy_init,  no_easy_cleanup,  no_easy_option,    no_easy_info,      no_easy_perform,
                           no_easy_pause, no_easy_strerror, no_slist_append,   no_slist_free_all, no_strnequal,
                           no_free,       no_url,           no_url_cleanup,    no_url_set,        no_url_get,
                           no_multi_init, no_multi_cleanup, no_multi_handle,   no_multi_handle,   no_multi_perform,
                           no_multi_poll, no_multi_wakeup,  no_multi_info_read};

}  // namespace

Library load(const char* soname) {
  auto handle = lazy::open(soname);
  if (!handle) {
    log::error(log::kAppTarget, "The HTTP library could not be loaded: {}", handle.error());
    return kMissing;
  }
  lazy::Binder binder(*handle);
  Library lib = kMissing;
  binder.bind("curl_easy_init", lib.easy_init);
  binder.bind("curl_easy_cleanup", lib.easy_cleanup);
  binder.bind("curl_easy_setopt", lib.easy_setopt);
  binder.bind("curl_easy_getinfo", lib.easy_getinfo);
  binder.bind("curl_easy_perform", lib.easy_perform);
  binder.bind("curl_easy_pause", lib.easy_pause);
  binder.bind("curl_easy_strerror", lib.easy_strerror);
  binder.bind("curl_slist_append", lib.slist_append);
  binder.bind("curl_slist_free_all", lib.slist_free_all);
  binder.bind("curl_strnequal", lib.strnequal);
  binder.bind("curl_free", lib.free);
  binder.bind("curl_url", lib.url);
  binder.bind("curl_url_cleanup", lib.url_cleanup);
  binder.bind("curl_url_set", lib.url_set);
  binder.bind("curl_url_get", lib.url_get);
  binder.bind("curl_multi_init", lib.multi_init);
  binder.bind("curl_multi_cleanup", lib.multi_cleanup);
  binder.bind("curl_multi_add_handle", lib.multi_add_handle);
  binder.bind("curl_multi_remove_handle", lib.multi_remove_handle);
  binder.bind("curl_multi_perform", lib.multi_perform);
  binder.bind("curl_multi_poll", lib.multi_poll);
  binder.bind("curl_multi_wakeup", lib.multi_wakeup);
  binder.bind("curl_multi_info_read", lib.multi_info_read);
  // Needed only here, so it stays out of Library; binding it through the same binder lets the
  // check below cover it before it is called.
  decltype(&::curl_global_init) global_init = nullptr;
  binder.bind("curl_global_init", global_init);
  // One absent function discards the whole table, so callers never get a mix of real and refusing
  // functions.
  if (!binder.missing().empty()) {
    log::error(log::kAppTarget, "The HTTP library could not be loaded: {} lacks the function {} this program uses",
               soname, binder.missing());
    return kMissing;  // the handle stays: unloading a library that may have started threads is unsafe
  }
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    log::error(log::kAppTarget, "The HTTP library could not be initialised");
    return kMissing;
  }
  return lib;
}

const Library& api() {
  // A failed load is kept too: later calls get the refusing table again without another attempt.
  static const Library library = load("libcurl.so.4");  // thread-safe, once
  return library;
}

}  // namespace tovra::curl
