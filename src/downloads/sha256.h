#pragma once
// Streamed SHA-256 (OpenSSL), fed block by block so no file is ever held whole in memory.
#include <memory>
#include <string>

#include "framework/result.h"

namespace tovra::downloads {

class Sha256 {
 public:
  // Whether SHA-256 can be computed here (libcrypto is opened on first use); the error says why
  // not. The constructor throws in that case.
  static Result<void> available();
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits, high half of each byte first.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::downloads
