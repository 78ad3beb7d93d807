// Task-local values: a value bound to a task for its whole run, visible to the code of that
// task (and the coroutines it awaits) on whichever thread runs it, and to nothing else.
//
//   constinit base::async::TaskLocal<Frame> caller_frame;
//   co_await with_local(caller_frame, frame, run_inference());   // base/async/task.h
//   ... deep inside, without a co_await:
//   if (const Frame* frame = caller_frame.get()) warn_at(*frame);
//
// Scopes nest: an inner scope of the same local hides the outer one while it runs. A task
// spawned from inside a scope does not see the scope unless given one of its own.
#pragma once

namespace base::async {

namespace detail {
// The innermost value bound to `key` in the task running on this thread, or nullptr.
const void* find_task_local(const void* key) noexcept;
}  // namespace detail

template <class T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value of the innermost scope of the running task; nullptr outside any scope.
  const T* get() const noexcept { return static_cast<const T*>(detail::find_task_local(this)); }
};

}  // namespace base::async
