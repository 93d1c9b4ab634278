#pragma once
// Standard base64 (RFC 4648, with padding), for bytes that travel inside JSON.
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra {

std::string base64_encode(std::string_view bytes);
// Refuses characters outside the alphabet and a length that is not a multiple of four.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tovra
