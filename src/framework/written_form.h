#pragma once
// The written form of a JSON value: the text that parsing it and writing it out again gives
// (compact, the members of every object in ascending byte order of their keys, one value for a
// key given twice, strings escaped and numbers written as the JSON writer writes them). The
// store's listings answer records in this form and its bulk imports store them so; the route
// answer copies the routing library's trip so. Here the form is checked, made and read without
// building the value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace tovra {

// Whether `text` is one JSON value in its written form, nested no deeper than `max_depth`. False
// for anything that does not parse, so the caller's slow path decides about it.
bool is_written_form(std::string_view text, int max_depth = kMaxJsonDepth);

// Appends `value` in its written form (what the page receives for it).
void append_written_form(std::string& out, const OrderedJson& value);

// A value written in its written form, with the places of its top-level members, so that its
// fields can be read without building the value.
struct WrittenRecord {
  struct Member {
    std::string key;  // as the reader gives it (escapes resolved)
    size_t begin;     // the member's value in `text`
    size_t end;
  };
  std::string text;
  std::vector<Member> members;  // in ascending key order; empty unless the value is an object

  std::string_view value_of(const Member& m) const { return std::string_view(text).substr(m.begin, m.end - m.begin); }
  // The written value of the top-level key `key`, if the record is an object that has it.
  std::optional<std::string_view> find(std::string_view key) const;
};

// Writes the JSON value `text` (white space around it allowed) in its written form into
// `record`: the text a JSON reader and writer would give for it, without building the value.
// False when the text is not one JSON value nested no deeper than `max_depth`, or holds
// something this writer leaves to the JSON reader; the caller then parses it with the reader,
// whose answer counts.
// `members` says whether the top-level members are wanted (for reading fields).
bool write_in_written_form(std::string_view text, WrittenRecord& record, int max_depth = kMaxJsonDepth,
                           bool members = true);

// The first byte at or after `p` (before `end`) that ends a plain run inside a JSON string: a
// quote, a backslash, a control character or a byte beyond ASCII. Sixteen bytes at a time.
const unsigned char* skip_plain_string_bytes(const unsigned char* p, const unsigned char* end);

// The member `key` (a plain key, no escapes) of the written object `object`; nothing when
// `object` is no object or has no such member.
std::optional<std::string_view> written_member(std::string_view object, std::string_view key);
// The elements of the written array `array`; nothing when it is no array.
std::optional<std::vector<std::string_view>> written_elements(std::string_view array);

// As write_in_written_form for the value at the start of `text`, which may go on after it (the
// elements of an array, read one by one). Answers the length of text the value took.
std::optional<size_t> write_first_in_written_form(std::string_view text, WrittenRecord& record,
                                                  int max_depth = kMaxJsonDepth);

// Readers of a written value, with the JSON reader's meaning: a string's text; an integer
// without fraction or exponent that fits 64 bits; any number as a double; true or false.
std::optional<std::string> written_string(std::string_view value);
// written_string appended to `out`; false (and nothing appended) when `value` is no string.
bool append_written_string(std::string& out, std::string_view value);
std::optional<std::int64_t> written_integer(std::string_view value);
std::optional<double> written_number(std::string_view value);
std::optional<bool> written_flag(std::string_view value);

}  // namespace tovra
