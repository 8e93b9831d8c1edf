#pragma once
// Task<T>: a coroutine that runs on the main thread. It starts at once,
// runs until its first wait, and keeps its own frame alive until it ends,
// whether or not anybody holds the Task. Any number of callers may
// `co_await` the same task; each resumes with a copy of its result (a token
// refresh shared by every caller that needs one).
//
//   Task<int> answer(Scheduler& s, Cancel c) { co_await s.sleepFor(1s, c); co_return 42; }
//
// Errors travel as values (Result<T>); an exception escaping a task ends the
// program. Frames of lambdas: pass what the coroutine needs as parameters,
// never as lambda captures (a lambda's captures die with the lambda object).
//
// GCC 12 destroys a lambda or braced aggregate made inside a statement that
// contains co_await twice when it owns anything (a captured string, a
// unique_ptr): name such an object on the line before and move it in.
//   auto work = [path] { return readFile(path); };   // not inside the co_await
//   auto bytes = co_await scheduler.runOffThread(std::move(work));

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessal::app {

namespace detail {

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
  std::optional<TaskValue<T>> value;
  std::vector<std::coroutine_handle<>> waiters;
};

template <class Promise>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Promise> self) noexcept {
    auto state = self.promise().state;
    self.destroy();
    auto waiters = std::move(state->waiters);
    state->waiters.clear();
    for (auto waiter : waiters) waiter.resume();
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <class T = void>
class Task;

namespace detail {

template <class T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  std::suspend_never initial_suspend() const noexcept { return {}; }
  void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase<T> {
  Task<T> get_return_object();
  FinalAwaiter<Promise> final_suspend() const noexcept { return {}; }
  template <class U>
  void return_value(U&& value) {
    this->state->value.emplace(std::forward<U>(value));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Task<void> get_return_object();
  FinalAwaiter<Promise> final_suspend() const noexcept { return {}; }
  void return_void() { this->state->value.emplace(); }
};

}  // namespace detail

template <class T>
class Task {
 public:
  using promise_type = detail::Promise<T>;

  // True once the coroutine has returned.
  bool done() const { return state_ && state_->value.has_value(); }

  struct Awaiter {
    std::shared_ptr<detail::TaskState<T>> state;
    bool await_ready() const { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
    T await_resume() const {
      if constexpr (!std::is_void_v<T>) return *state->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  friend struct detail::Promise<T>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
  return Task<T>(this->state);
}

inline Task<void> detail::Promise<void>::get_return_object() { return Task<void>(this->state); }

}  // namespace tessal::app
