#include "framework/json.h"

#include <set>

#include <fmt/format.h>

namespace tovra {
namespace {

struct ParseStop {
  std::string reason;
};

// Counts nesting with a plain scan (strings skipped), so a too-deep document is refused before
// the parser recurses into it.
bool within_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class J>
Result<J> parse_any(std::string_view text, int max_depth) {
  if (!within_depth(text, max_depth))
    return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text, int max_depth) { return parse_any<Json>(text, max_depth); }

Result<OrderedJson> parse_ordered_json(std::string_view text, int max_depth) {
  return parse_any<OrderedJson>(text, max_depth);
}

OrderedJson to_ordered(Json&& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      auto& target = *out.get_ptr<OrderedJson::object_t*>();
      auto& source = *value.get_ptr<Json::object_t*>();
      target.reserve(source.size());
      // The keys are unique and sorted already: append without the ordered map's look-ups.
      for (auto& [key, child] : source) target.emplace_back(key, to_ordered(std::move(child)));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      auto& target = *out.get_ptr<OrderedJson::array_t*>();
      auto& source = *value.get_ptr<Json::array_t*>();
      target.reserve(source.size());
      for (auto& child : source) target.push_back(to_ordered(std::move(child)));
      return out;
    }
    case Json::value_t::string: return OrderedJson(std::move(*value.get_ptr<std::string*>()));
    case Json::value_t::binary: return OrderedJson(std::move(*value.get_ptr<Json::binary_t*>()));
    default: return OrderedJson(value);
  }
}

int json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
  return deepest + 1;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {:?}", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded";
  }
  return "value";
}

Result<Json> parse_strict_json(std::string_view text) {
  // The parser keeps the last of two equal keys silently; a record with a doubled key is damaged.
  std::vector<std::set<std::string>> open_objects;
  int depth = 0;
  try {
    return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (++depth > kMaxJsonDepth) throw ParseStop{"recursion limit exceeded"};
          if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          --depth;
          open_objects.pop_back();
          break;
        case Json::parse_event_t::array_end: --depth; break;
        case Json::parse_event_t::key:
          if (!open_objects.back().insert(parsed.get<std::string>()).second)
            throw ParseStop{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
          break;
        default: break;
      }
      return true;
    });
  } catch (const ParseStop& stop) {
    return fail(stop.reason);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tovra
