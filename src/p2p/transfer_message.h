#pragma once
// The members of a transfer session's text message that the session uses, read without building
// the rest: a message may be a 64 MiB chunk, or a hostile document of millions of values.
#include <optional>
#include <string>
#include <string_view>

namespace tovra::p2p {

struct TransferMessage {
  std::string type;                     // `type`; empty when missing or not a text
  std::string transfer_id = "unknown";  // `transferId`; "unknown" when missing or not a text
  std::string error = "Unknown";        // `error`; "Unknown" when missing or not a text
  bool has_payload = false;             // `payload` is there, of whatever kind
  bool payload_is_object = false;
  std::string session_key;  // `payload`.`sessionKey`; empty when missing or not a text
  // `payload`.`chunk` when it is a text: its raw form inside the message (escapes not undone;
  // JsonScanner::decode_string undoes them), so a large chunk is copied only where it is kept.
  std::optional<std::string_view> chunk;
  bool is_last = false;  // `payload`.`isLast` is the JSON value true
};

// The message's members, or none when the text is not one valid JSON object (a member named
// twice counts with its last value, as the JSON reader everywhere else takes it). The chunk
// refers into `text`.
std::optional<TransferMessage> read_transfer_message(std::string_view text);

}  // namespace tovra::p2p
