#pragma once
// Desktop notifications: a title and a plain-text body handed to the desktop's notification
// service. The desktop program registers one in the state registry; without one (headless runs)
// nothing is shown. Tests register a recording one.
//
// Both texts are often server text (an alert's title and description): they are shown as text,
// never as markup, and control characters (escape sequences, NUL, bells) are dropped before any
// notifier sees them.
#include <string>
#include <string_view>

#include "framework/result.h"

namespace tovra {

class Notifier {
 public:
  static constexpr std::string_view kTypeName = "tovra::Notifier";
  virtual ~Notifier() = default;
  // Hands the notification over and returns at once.
  Result<void> show(std::string_view title, std::string_view body) {
    return deliver(plain_text(title), plain_text(body));
  }

  // `text` without control characters (C0 but line feed and tab, DEL, C1); invalid UTF-8 is kept
  // as it is for the notifier to deal with.
  static std::string plain_text(std::string_view text);

 protected:
  // Shows the texts, which hold no control characters but line feeds and tabs.
  virtual Result<void> deliver(std::string_view title, std::string_view body) = 0;
};

}  // namespace tovra
