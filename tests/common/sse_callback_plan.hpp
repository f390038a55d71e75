#pragma once

// The event callback the framer tests and the differential fuzz target hand to both framers:
// it keeps the stream going except on one chosen call, where it stops, throws, or calls back
// into its own framer.

#include <orv/transport/sse.hpp>

#include <string>

namespace orv_test {

enum class SseAct { go_on, stop, throw_up, feed_inside, finish_inside };

// What the callback does on its `at`-th call (counting from 1; 0: never).
struct SseCallbackPlan {
  SseAct act = SseAct::go_on;
  int at = 0;
};

// What a `throw_up` callback throws.
struct SseThrown {};

// The callback's answer to its `call`-th event under `plan`. A nested `feed` passes
// `nested_handler`; each nested call is reported to `note` as one line.
template <typename Framer, typename Handler, typename Note>
bool run_sse_callback_plan(const SseCallbackPlan& plan, int call, Framer& framer,
                           const Handler& nested_handler, Note note) {
  if (call != plan.at) return true;
  switch (plan.act) {
    case SseAct::go_on:
      return true;
    case SseAct::stop:
      return false;
    case SseAct::throw_up:
      throw SseThrown{};
    case SseAct::feed_inside:
      note(std::string("nested feed -> ") +
           (framer.feed("data: x\n\n", nested_handler) ? "true" : "false"));
      return true;
    case SseAct::finish_inside:
      framer.finish();
      note("nested finish");
      return true;
  }
  return true;
}

}  // namespace orv_test
