#pragma once
// The interface's files, embedded at build time as brotli-compressed bodies (identical files
// stored once), with the content-security hashes of every script file and of each page's inline
// scripts. Serving adds the page's hashes and a fresh nonce to the configured policy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace tovra::main::assets {

// The decompressed body of the entry with exactly this key ("/index.html"), or nothing.
std::optional<std::string> get(std::string_view key);

// Every key of the table.
std::vector<std::string_view> keys();

// Global script hashes followed by the page's own inline-script hashes ("'sha256-…'").
std::vector<std::string> page_hashes(std::string_view key);

struct Served {
  std::string key;  // the entry that was served
  std::string mime_type;
  std::string body;                // decompressed
  std::optional<std::string> csp;  // Content-Security-Policy, on pages only
};

// Serves a request path of the application's own origin ("/dashboard", "/", "/app.js"): the four
// look-up forms with the landing-page fallback; pages get the policy with hashes and fresh nonces.
Result<Served> serve(std::string_view request_path);

// The same with a given policy in place of the configured one.
Result<Served> serve(std::string_view request_path, std::string_view policy);

}  // namespace tovra::main::assets
