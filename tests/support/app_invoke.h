#pragma once
// Invokes a command on an in-process application and waits for its answer.
#include <future>
#include <memory>
#include <string>

#include "framework/app.h"

namespace tovra::test {

inline Result<Json> invoke_and_wait(const std::shared_ptr<App>& app, const std::string& name,
                                    Json args = Json::object(), InvokeSource source = {}) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  app->invoke(name, std::move(args), std::move(source), [answer](Result<Json> r) { answer->set_value(std::move(r)); });
  return future.get();
}

}  // namespace tovra::test
