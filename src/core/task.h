// Tasks are threads. spawn() starts one and returns a handle; join() waits for it and reports a
// task that ended abnormally (an escaped exception) as an Error instead of tearing the process
// down. A handle that is destroyed unjoined joins first, so no task outlives its owner.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace kestrel {

template <class T>
class Task {
 public:
  Task() = default;
  Task(std::thread thread, std::future<T> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      wait();
      thread_ = std::move(other.thread_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { wait(); }

  bool valid() const { return result_.valid(); }

  // The task's value, or an Error naming why it ended abnormally. Call at most once.
  Result<T> join() {
    wait();
    if (!result_.valid()) {
      return fail("task ended abnormally: it was never started or was already joined");
    }
    try {
      if constexpr (std::is_void_v<T>) {
        result_.get();
        return {};
      } else {
        return result_.get();
      }
    } catch (const std::exception& e) {
      return fail(std::string("task ended abnormally: ") + e.what());
    } catch (...) {
      return fail("task ended abnormally: unknown exception");
    }
  }

 private:
  void wait() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::thread thread_;
  std::future<T> result_;
};

// The callable and its arguments are destroyed in the task's thread as soon as it returns, before
// the result is published, so whatever they own (a channel's Sender, say) goes with the task
// rather than living on until the handle is joined.
template <class F, class... Args>
auto spawn(F&& f, Args&&... args)
    -> Task<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
  using T = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  std::thread thread(
      [promise = std::move(promise), fn = std::decay_t<F>(std::forward<F>(f)),
       bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
        try {
          if constexpr (std::is_void_v<T>) {
            {
              auto local_fn = std::move(fn);
              auto local_args = std::move(bound);
              std::apply(std::move(local_fn), std::move(local_args));
            }
            promise.set_value();
          } else {
            std::optional<T> value;
            {
              auto local_fn = std::move(fn);
              auto local_args = std::move(bound);
              value.emplace(std::apply(std::move(local_fn), std::move(local_args)));
            }
            promise.set_value(std::move(*value));
          }
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      });
  return Task<T>(std::move(thread), std::move(result));
}

}  // namespace kestrel
