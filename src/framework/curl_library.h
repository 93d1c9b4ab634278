#pragma once
// libcurl, loaded the first time a transfer or an address needs it instead of when the program
// starts: libcurl and the libraries it brings along (TLS, LDAP, SSH, Kerberos, RTMP and more) are
// about a dozen of the libraries the program would otherwise load and relocate before its first
// window shows, and start-up does no HTTP.
//
// When the library cannot be loaded, every function answers as libcurl does when it runs out of
// resources (no handle, CURLE_FAILED_INIT), so callers keep their usual error paths; the reason
// is logged once.
#include <curl/curl.h>

namespace tovra::curl {

struct Library {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_strnequal) strnequal;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// The library, loaded and globally initialised on the first call (from any thread).
const Library& api();

// The library of that name, loaded and globally initialised, or the stand-in that refuses every
// call when it cannot be. api() is load("libcurl.so.4"), done once.
Library load(const char* soname);

}  // namespace tovra::curl
