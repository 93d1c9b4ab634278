#pragma once
// The `localfile` protocol: files of the data directory read by the web view with GET (whole or
// one byte range), HEAD and OPTIONS. The request → answer logic is plain code with no toolkit in
// it; the GTK layer only carries requests in and answers out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/result.h"

namespace tovra::main::localfile {

struct Request {
  std::string method;                // "GET", "HEAD", "OPTIONS", ...
  std::string uri;                   // the full request address as the web view gives it
  std::optional<std::string> range;  // raw value of the Range header, when present
};

// A body read in pieces, so memory stays bounded whatever the file size. A read that fails
// midway is an error (the load fails), never zero-filled data.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `capacity` bytes; 0 at the end.
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::shared_ptr<BodySource> body;                          // none: no body
};

// Builds the answer for one request; resolves the data directory itself.
Answer handle(const Request& request);

// Reads a whole body into memory (tests, small answers).
Result<std::string> read_all(BodySource& body);

}  // namespace tovra::main::localfile
