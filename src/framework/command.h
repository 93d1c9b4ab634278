#pragma once
// A command, the program's or an add-on's, is registered one way: under its name, a `Command`,
// which is the lane it runs on (decided here, once) and its body. The program's table holds
// `CommandSpec` rows; an add-on's module maps names to `Command`s. One dispatcher hands either
// to its lane and returns at once.
//
//   {"get_app_version", CommandKind::Sync, answer_from<get_app_version>}
//   {"geocode_address", CommandKind::Async, decoded<geocode>("query", "limit")}
//   {"title", answering([](const Invocation& inv) -> Result<OrderedJson> { ... })}   // add-on
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/invocation.h"
#include "framework/runtime.h"

namespace tovra {

using CommandFn = std::function<void(Invocation)>;

// The two kinds of the program's commands and the lanes they mean: a synchronous command runs on
// the in-order lane (answered once it has run, one at a time, in arrival order), an asynchronous
// one on a worker; a command that moves or unpacks files of any size runs in the transfer lane,
// where its token can stop it; one that waits for long (a dialog, a slow peer) on the blocking
// lane.
struct CommandKind {
  static constexpr Lane Sync = Lane::InOrder;
  static constexpr Lane Async = Lane::Worker;
  static constexpr Lane Transfer = Lane::Transfer;
  static constexpr Lane Blocking = Lane::Blocking;
};

struct Command {
  Command(Lane on, CommandFn body) : lane(on), run(std::move(body)) {}
  // A bare body runs on a worker.
  template <class F>
  requires std::is_invocable_v<F&, Invocation> &&(!std::is_same_v<std::decay_t<F>, Command>)Command(F body)
      : run(std::move(body)) {}

  Lane lane = Lane::Worker;
  CommandFn run;
};

// A row of the program's command table.
struct CommandSpec {
  CommandSpec(std::string_view command_name, Lane lane, CommandFn body)
      : name(command_name), command(lane, std::move(body)) {}
  std::string_view name;
  Command command;
};

// Hands the invocation to the command's lane and returns at once. A task that cannot be started
// is answered "command {} could not be started: {}"; one that throws, "command {} failed: {}".
void dispatch(const Command& command, Invocation inv);

// Adapts a command body that answers a Result into a handler.
template <auto Body>
void answer_from(Invocation inv) {
  inv.answer(Body(inv));
}

namespace detail {
template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(const Invocation&, A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};
}  // namespace detail

// A body whose arguments are decoded from the invocation before it runs, in the order of its
// parameters, from the keys given (one per parameter; `std::optional` ones may be absent or
// null). The first that is missing or of the wrong type answers the framework's argument error
// and the body does not run.
//   Result<Json> geocode(const Invocation&, std::string query, std::optional<std::uint32_t> limit);
//   decoded<geocode>("query", "limit")
template <auto Body, class... Keys>
CommandFn decoded(Keys... keys) {
  using Traits = detail::BodyTraits<decltype(Body)>;
  static_assert(Traits::arity == sizeof...(Keys), "one key per argument");
  return [keys = std::array<std::string_view, sizeof...(Keys)>{keys...}](Invocation inv) {
    using Args = typename Traits::Args;
    Args args;
    std::string error;
    auto read = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto value = inv.arg<std::tuple_element_t<I, Args>>(keys[I]);
        if (!value) {
          error = std::move(value).error();
          return false;
        }
        std::get<I>(args) = std::move(*value);
        return true;
      }() && ...);
    };
    if (!read(std::make_index_sequence<Traits::arity>{})) return inv.reject(std::move(error));
    inv.answer(std::apply([&](auto&&... a) { return Body(inv, std::move(a)...); }, std::move(args)));
  };
}

}  // namespace tovra
