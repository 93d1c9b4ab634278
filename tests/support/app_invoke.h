#pragma once
// Invokes a command on an in-process application and waits for its answer.
#include <future>
#include <memory>
#include <string>

#include "framework/app.h"

namespace tovra::test {

// The answer with its members in the order the command wrote them.
inline Result<OrderedJson> invoke_ordered(const std::shared_ptr<App>& app, const std::string& name,
                                          Json args = Json::object(), InvokeSource source = InvokeSource::native()) {
  auto answer = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto future = answer->get_future();
  app->invoke(name, std::move(args), std::move(source),
              [answer](Result<OrderedJson> r) { answer->set_value(std::move(r)); });
  return future.get();
}

// The answer as plain JSON (keys sorted), for comparing values.
inline Result<Json> invoke_and_wait(const std::shared_ptr<App>& app, const std::string& name,
                                    Json args = Json::object(), InvokeSource source = InvokeSource::native()) {
  auto answer = invoke_ordered(app, name, std::move(args), std::move(source));
  if (!answer) return fail(answer.error());
  return Json(*answer);
}

}  // namespace tovra::test
