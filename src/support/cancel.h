// Cancellation is the standard one: a std::stop_source cancels once, a
// std::stop_token is polled, and an in-flight request or a waiter holds an
// OnStop to abort itself.
#pragma once

#include <functional>
#include <stop_token>

namespace yorv {

// The text of the cancellation error.
inline constexpr char kCanceledText[] = "context canceled";

// Runs its function on the stop request, on the requesting thread, or at
// once when the stop came first; its destruction waits for a run under
// way on another thread.
using OnStop = std::stop_callback<std::function<void()>>;

}  // namespace yorv
