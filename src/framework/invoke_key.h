#pragma once
// The secret that the framework places in its own page scripts for one run: a message to the
// native side that does not carry it did not come from those scripts (a frame or script that
// posts to the message channel directly) and is dropped.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovra {

// Fills `size` bytes from the kernel's generator; aborts when it cannot (a guessable secret or
// nonce is worse than no program).
void fill_random(void* out, std::size_t size);

class InvokeKey {
 public:
  // What the scripts write where the key goes.
  static constexpr std::string_view kPlaceholder = "__TOVRA_INVOKE_KEY__";

  static InvokeKey generate();

  // The script with every placeholder replaced by the key.
  std::string fill(std::string script) const;
  // Compared in constant time, so the answer's timing says nothing about the key.
  bool matches(std::string_view candidate) const;

 private:
  explicit InvokeKey(std::string value) : value_(std::move(value)) {}
  std::string value_;  // 32 lower-case hex digits (128 random bits)
};

}  // namespace tovra
