/*
 * Reads a peer's message in one forward pass, keeping the few members a session needs and skipping
 * the others without storing them. Members of the wrong kind fall back to a default, while
 * malformed JSON makes the whole read fail.
 */
#include "p2p/transfer_message.h"

#include "framework/json.h"

namespace tovra::p2p {
namespace {

// A text member's value; `fallback` when the value is of another kind (which is still checked).
bool read_text_or(JsonScanner& in, std::string& out, std::string_view fallback) {
  // For example, a `transferId` of 7 is skipped as a value and gives "unknown"; only broken JSON
  // returns false.
  if (in.peek() == JsonScanner::Kind::string) return in.read_string(out);
  out = fallback;
  return in.skip_value();
}

bool read_payload(JsonScanner& in, TransferMessage& message) {
  // A later `payload` replaces an earlier one whole.
  message.has_payload = true;
  // With {"payload":{"sessionKey":"a"},"payload":5} the second payload clears the key and leaves
  // payload_is_object false.
  message.payload_is_object = false;
  message.session_key.clear();
  message.chunk.reset();
  message.is_last = false;
  if (in.peek() != JsonScanner::Kind::object) return in.skip_value();
  message.payload_is_object = true;
  if (!in.begin_object()) return false;
  std::string key;
  while (in.next_member(key)) {
    bool ok = true;
    if (key == "sessionKey") {
      ok = read_text_or(in, message.session_key, "");
    } else if (key == "chunk") {
      std::string_view raw;
      if (in.peek() == JsonScanner::Kind::string) {
        // Reading into a string_view keeps the raw text in place, so the caller's message must
        // outlive the chunk.
        ok = in.read_string(raw);
        message.chunk = raw;
      } else {
        message.chunk.reset();
        ok = in.skip_value();
      }
    } else if (key == "isLast") {
      bool value = false;
      if (in.peek() == JsonScanner::Kind::boolean)
        ok = in.read_bool(value);
      else
        ok = in.skip_value();
      message.is_last = value;
    } else {
      ok = in.skip_value();
    }
    if (!ok) return false;
  }
  // The member loop ends both at the closing brace and on an error; failed() tells them apart.
  return !in.failed();
}

}  // namespace

std::optional<TransferMessage> read_transfer_message(std::string_view text) {
  JsonScanner in(text);
  if (in.peek() != JsonScanner::Kind::object || !in.begin_object()) return std::nullopt;
  TransferMessage message;
  std::string key;
  while (in.next_member(key)) {
    bool ok = true;
    if (key == "type")
      ok = read_text_or(in, message.type, "");
    else if (key == "transferId")
      ok = read_text_or(in, message.transfer_id, "unknown");
    else if (key == "error")
      ok = read_text_or(in, message.error, "Unknown");
    else if (key == "payload")
      ok = read_payload(in, message);
    else
      ok = in.skip_value();
    if (!ok) return std::nullopt;
  }
  // Also catches a loop that stopped on malformed input, so a half-read message is never returned.
  if (!in.finish()) return std::nullopt;
  return message;
}

}  // namespace tovra::p2p
