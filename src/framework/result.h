#pragma once
// Failures are values: every layer answers Result<T>, the error being the text the user sees.
#include <expected>
#include <string>
#include <utility>

namespace tovra {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace tovra

// Returns the error of a Result from the enclosing function, or yields its value.
#define TRY(expr)                                                         \
  ({                                                                      \
    auto&& _tovra_try = (expr);                                           \
    if (!_tovra_try) return ::tovra::fail(std::move(_tovra_try).error()); \
    std::move(*_tovra_try);                                               \
  })

// Like TRY, for a Result<void>.
#define TRY_VOID(expr)                                                    \
  do {                                                                    \
    auto&& _tovra_try = (expr);                                           \
    if (!_tovra_try) return ::tovra::fail(std::move(_tovra_try).error()); \
  } while (0)
