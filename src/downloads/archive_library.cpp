#include "downloads/archive_library.h"

namespace tovra::downloads {

const Result<ArchiveLibrary>& archive_library() {
  static const Result<ArchiveLibrary> library = lazy::load<ArchiveLibrary>(
      "libarchive.so.13", [](lazy::Binder& binder, ArchiveLibrary& table) { TOVRA_ARCHIVE_FUNCTIONS(TOVRA_LAZY_BIND) });
  return library;
}

}  // namespace tovra::downloads
