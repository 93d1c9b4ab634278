/*
 * Computes the hash source of a script and splits a content security policy into directives that
 * compare by value, so a test can check a served policy piece by piece. A policy text goes through
 * parse_policy first, and directive then looks a name up in the resulting list.
 */
#pragma once
// Helpers shared by the asset table tests.
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovra::test {

// The policy source expression of a script text: 'sha256-' + base64 of its SHA-256 + "'".
inline std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[128];
  // The 32 digest bytes become 44 characters; n leaves out the terminating NUL that
  // EVP_EncodeBlock also writes.
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n)) + "'";
}

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const PolicyDirective&) const = default;
};

// Splits "name a b; name c;" into its directives, in order.
inline std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> out;
  while (!policy.empty()) {
    size_t end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    // Without a further semicolon the rest is the last directive, and the emptied view ends the
    // loop.
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    PolicyDirective d;
    size_t p = 0;
    while (p < part.size()) {
      size_t start = part.find_first_not_of(' ', p);
      if (start == std::string_view::npos) break;
      size_t stop = part.find(' ', start);
      std::string word(part.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
      if (d.name.empty())
        d.name = word;
      else
        d.sources.push_back(word);
      p = stop == std::string_view::npos ? part.size() : stop;
    }
    if (!d.name.empty()) out.push_back(d);
  }
  return out;
}

// Returns a pointer into the given vector, valid only while that lives; the first match wins, and
// null means no such name.
inline const PolicyDirective* directive(const std::vector<PolicyDirective>& policy, std::string_view name) {
  for (const auto& d : policy)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace tovra::test
