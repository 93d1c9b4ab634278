#pragma once
// Libraries loaded the first time they are needed instead of when the program starts. Every
// library the program links is opened and relocated before its first window shows; the ones only
// a later job uses (archives, peer discovery, notifications) are opened by that job instead.
//
// A library's functions are listed once in an X-macro and gathered into a table of pointers:
//
//   #define MY_FUNCTIONS(X) X(lib_open) X(lib_close)
//   struct MyLibrary { MY_FUNCTIONS(TOVRA_LAZY_SLOT) };
//   TOVRA_LAZY_LIBRARY(MyLibrary, my_library, "libmy.so.1", MY_FUNCTIONS)  // in one source file
//
// Callers check the table once where their job starts and report its error text; a library
// that cannot be opened, or lacks a function, never leaves a half-filled table behind.
#include <string>

#include "framework/result.h"

namespace tovra::lazy {

// Finds a library's functions by name in an opened library.
class Binder {
 public:
  explicit Binder(void* handle) : handle_(handle) {}

  template <class F>
  void bind(const char* name, F& slot) {
    void* symbol = find(name);
    if (symbol) slot = reinterpret_cast<F>(symbol);
  }

  // The first function that was not found, if any.
  const std::string& missing() const { return missing_; }
  void* handle() const { return handle_; }

 private:
  void* find(const char* name);

  void* handle_;
  std::string missing_;
};

// Opens the library (its own dependencies with it, kept apart from the program's symbols). The
// error names the library and why it could not be opened.
Result<void*> open(const char* soname);

// Opens the library and fills a table with `bind_all`; the error names the library and the
// missing function. The library stays open for the life of the program: it may have started
// threads of its own.
template <class Table, class BindAll>
Result<Table> load(const char* soname, BindAll bind_all) {
  auto handle = open(soname);
  if (!handle) return std::unexpected(handle.error());
  Binder binder(*handle);
  Table table{};
  bind_all(binder, table);
  if (!binder.missing().empty())
    return std::unexpected(std::string(soname) + " lacks the function " + binder.missing() + " this program uses");
  return table;
}

}  // namespace tovra::lazy

// One pointer of a table, typed like the function it stands for.
#define TOVRA_LAZY_SLOT(name) decltype(&::name) name = nullptr;
// Binds one slot of the table `table` through the binder `binder` (the names load()'s callback uses).
#define TOVRA_LAZY_BIND(name) binder.bind(#name, table.name);
// Defines `const Result<Table>& function()`: the library `soname` with every function `FUNCTIONS`
// lists, opened and bound on the first call (from any thread), or why it could not be.
#define TOVRA_LAZY_LIBRARY(Table, function, soname, FUNCTIONS)                                   \
  const Result<Table>& function() {                                                              \
    static const Result<Table> opened_library = ::tovra::lazy::load<Table>(                      \
        soname, [](::tovra::lazy::Binder& binder, Table& table) { FUNCTIONS(TOVRA_LAZY_BIND) }); \
    return opened_library;                                                                       \
  }
