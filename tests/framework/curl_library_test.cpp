// libcurl as the framework loads it on first use: the real library answers, and a library that
// cannot be loaded (missing, or lacking a function) leaves a stand-in that refuses every call
// through the results callers already check, instead of crashing them.
#include "framework/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::curl {
namespace {

TEST(CurlLibrary, TheRealLibraryMakesHandlesAndReadsAddresses) {
  const Library lib = load("libcurl.so.4");
  CURL* easy = lib.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(lib.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  lib.easy_cleanup(easy);

  CURLU* url = lib.url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(lib.url_set(url, CURLUPART_URL, "https://maps.example.org/tiles/a.pmtiles", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(lib.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_EQ(std::string(host), "maps.example.org");
  lib.free(host);
  lib.url_cleanup(url);

  CURLM* multi = lib.multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(lib.multi_cleanup(multi), CURLM_OK);
}

TEST(CurlLibrary, ALibraryThatCannotBeLoadedRefusesEveryCall) {
  // Missing altogether, and present but not libcurl (none of its functions).
  for (const char* soname : {"libtovra-no-such-library.so.0", "libz.so.1"}) {
    SCOPED_TRACE(soname);
    const Library lib = load(soname);
    EXPECT_EQ(lib.easy_init(), nullptr);
    EXPECT_EQ(lib.url(), nullptr);
    EXPECT_EQ(lib.multi_init(), nullptr);
    EXPECT_EQ(lib.easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_FAILED_INIT);
    EXPECT_EQ(lib.easy_perform(nullptr), CURLE_FAILED_INIT);
    EXPECT_EQ(lib.url_set(nullptr, CURLUPART_URL, "https://maps.example.org/", 0), CURLUE_OUT_OF_MEMORY);
    EXPECT_NE(std::string(lib.easy_strerror(CURLE_FAILED_INIT)).find("could not be loaded"), std::string::npos);
    int running = 7;
    EXPECT_NE(lib.multi_perform(nullptr, &running), CURLM_OK);
    EXPECT_EQ(running, 0);
    int left = 7;
    EXPECT_EQ(lib.multi_info_read(nullptr, &left), nullptr);
    EXPECT_EQ(left, 0);
    curl_slist* list = nullptr;
    EXPECT_EQ(lib.slist_append(list, "Accept: */*"), nullptr);
  }
}

}  // namespace
}  // namespace tovra::curl
