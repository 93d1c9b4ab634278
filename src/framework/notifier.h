#pragma once
// Desktop notifications: a title and a plain-text body handed to the desktop's notification
// service. The desktop program registers one in the state registry; without one (headless runs)
// nothing is shown. Tests register a recording one.
#include <string_view>

#include "framework/result.h"

namespace tovra {

class Notifier {
 public:
  static constexpr std::string_view kTypeName = "tovra::Notifier";
  virtual ~Notifier() = default;
  // Hands the notification over and returns at once; the body is plain text, never markup.
  virtual Result<void> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace tovra
