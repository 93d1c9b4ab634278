// Libraries opened on first use: a real library's functions are found and called; a library
// that is missing, or lacks one of the functions, gives an error that names it and no table.
#include "framework/lazy_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace tovra::lazy {
namespace {

#define ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
struct Zlib {
  ZLIB_FUNCTIONS(TOVRA_LAZY_SLOT)
};

Result<Zlib> load_zlib(const char* soname) {
  return load<Zlib>(soname, [](Binder& binder, Zlib& table) { ZLIB_FUNCTIONS(TOVRA_LAZY_BIND) });
}

TEST(LazyLibrary, FindsAndCallsTheFunctionsOfARealLibrary) {
  auto zlib = load_zlib("libz.so.1");
  ASSERT_TRUE(zlib) << zlib.error();
  const char* text = "123456789";
  EXPECT_EQ(zlib->crc32(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(std::strncmp(zlib->zlibVersion(), "1.", 2), 0);
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamedInTheError) {
  struct Case {
    const char* soname;
    std::string expected;
  };
  for (const Case& c : {Case{"libtovra-no-such-library.so.0", "libtovra-no-such-library.so.0 could not be loaded: "},
                        Case{"libm.so.6", "libm.so.6 lacks the function zlibVersion this program uses"}}) {
    SCOPED_TRACE(c.soname);
    auto zlib = load_zlib(c.soname);
    ASSERT_FALSE(zlib);
    EXPECT_EQ(zlib.error().substr(0, c.expected.size()), c.expected) << zlib.error();
  }
}

}  // namespace
}  // namespace tovra::lazy
