/*
 * Defines the accessor that opens libarchive on demand, with its functions taken from the header's
 * list.
 */
#include "downloads/archive_library.h"

namespace tovra::downloads {

TOVRA_LAZY_LIBRARY(ArchiveLibrary, archive_library, "libarchive.so.13", TOVRA_ARCHIVE_FUNCTIONS)

}  // namespace tovra::downloads
