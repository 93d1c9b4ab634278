/*
 * Turns JSON values into C++ types, or into an error text that says what was wrong. decode picks a
 * Decoder specialization by type; optionals, vectors and records recurse into the decoders of
 * their parts, and the first failure ends the whole decode. A record's from_json is expected to
 * call expect_object first and then field or opt_field for each member.
 */
#pragma once
// Reading command arguments and records from JSON, with serde-style reasons
// ("invalid type: integer `5`, expected a string", "missing field `id`") so the framework's
// argument error reads as users of the program know it.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "framework/json.h"

namespace tovra::de {

// Lets field tell optional members from required ones at compile time.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

inline std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// The general template is declared but not defined, so decoding a type that has no specialization
// fails to compile.
template <class T>
struct Decoder;  // static Result<T> decode(const Json&) -> reason text on failure

template <class T>
Result<T> decode(const Json& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<Json> {
  // Accepts any value, null included, for commands that inspect the JSON themselves.
  static Result<Json> decode(const Json& v) { return v; }
};

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Decoder<double> {
  // Integers count as numbers too: 5 decodes to 5.0, while the string "5" is refused.
  static Result<double> decode(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// Gives the type name shown in range and type errors. Integral types not listed here are simply
// called "integer".
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "integer";
}

// Covers the integer types with one range-checked decoder. bool is an integral type in C++ as
// well, so it is excluded and keeps its own decoder above.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  static Result<T> decode(const Json& v) {
    // The JSON library stores non-negative integers it parses as unsigned, so this branch must
    // come first: a value above the int64 maximum would not survive being read as signed.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // For u8 the maximum is 255, so 255 passes and 256 is refused instead of wrapping to 0.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>()));
      return static_cast<T>(u);
    }
    // Reached by negative numbers, and by non-negative ones that were built from a signed C++
    // integer.
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast below, which would turn -1 into a huge unsigned
        // value.
        if (s < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>()));
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail(fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>()));
      } else {
        // Compared as int64, so that nothing is narrowed before the check: for i32, -2147483649 is
        // refused and -2147483648 passes.
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail(fmt::format("invalid value: integer `{}`, expected {}", s, int_name<T>()));
      }
      return static_cast<T>(s);
    }
    // Floating-point values end here too, even whole ones: 5.0 is not accepted as an integer.
    return fail(invalid_type(v, int_name<T>()));
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    // Null means no value. Anything else must decode as T, so a wrong type is an error and does
    // not quietly become nullopt.
    if (v.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::decode(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = Decoder<T>::decode(item);
      // One bad item fails the whole list. The error is the item's own text, without its position.
      if (!one) return fail(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }
};

// A record type decodes itself: `static Result<T> from_json(const Json&)`, using the helpers below.
template <class T>
requires requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
}
struct Decoder<T> {
  static Result<T> decode(const Json& v) { return T::from_json(v); }
};

// The record must be a JSON object; `what` as serde names it ("struct RouteRequest").
inline Result<void> expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return fail(invalid_type(v, what));
  return {};
}

// A required member of a record: "missing field `name`" when absent.
template <class T>
Result<T> field(const Json& obj, std::string_view name) {
  // On a value that is not an object, find returns end(), so the error would speak of a missing
  // field. Calling expect_object first gives the accurate reason.
  auto it = obj.find(name);
  if (it == obj.end()) {
    // A missing optional member is nullopt. A member that is present but null reaches the
    // optional's decoder, with the same result; for other types, null is left to their decoder,
    // and a string, for example, refuses it.
    if constexpr (de::is_optional_v<T>) {
      return T{};
    } else {
      return fail(fmt::format("missing field `{}`", name));
    }
  }
  return Decoder<T>::decode(*it);
}

// An optional member: absent or null is nullopt.
template <class T>
Result<std::optional<T>> opt_field(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  // Unlike field with a plain T, null is handled here, before T's decoder could refuse it.
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto v = Decoder<T>::decode(*it);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace tovra::de
