/*
 * Gives tests a folder of their own, optionally installed as XDG_DATA_HOME, and small helpers to
 * write and read whole files. The variable belongs to the whole process, so scopes that change it
 * must nest and not overlap across threads.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl is the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on anything a test locked down, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator advances, because that step is what opens a locked directory to
    // descend into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedDataHome::ScopedDataHome() {
  if (const char* old = std::getenv("XDG_DATA_HOME")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  std::filesystem::create_directories(data_dir());
}

// The variable is restored first; dir_ removes the folder after this body has run.
ScopedDataHome::~ScopedDataHome() {
  if (had_previous_)
    setenv("XDG_DATA_HOME", previous_.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovra::test
