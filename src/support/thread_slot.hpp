// A pointer kept per thread, in a POSIX key rather than a `thread_local`.
//
// The module is loaded into its host at run time, so glibc gives each thread
// the module's thread-local block only when the thread first touches it,
// taken from the heap, and ends the whole process when the heap has no room
// ("cannot allocate memory for thread-local data"). A key's value needs no
// memory of its own for a process's first keys, and where it does, the
// failure is a value: `set` answers false and the caller carries on without.
#pragma once

#include <pthread.h>

namespace vesk::rt {

template <class T>
class ThreadSlot {
 public:
  // `destroy`, when given, runs on a thread's non-null value as the thread ends.
  explicit ThreadSlot(void (*destroy)(void*) = nullptr) noexcept
      : made_(::pthread_key_create(&key_, destroy) == 0) {}
  // The key is never deleted: threads may still use it while the process exits.
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's value; nullptr until it sets one.
  T* get() const noexcept { return made_ ? static_cast<T*>(::pthread_getspecific(key_)) : nullptr; }

  // False when the system had no key to give or this thread no room for the value.
  [[nodiscard]] bool set(T* value) const noexcept {
    return made_ && ::pthread_setspecific(key_, const_cast<void*>(static_cast<const void*>(value))) == 0;
  }

 private:
  pthread_key_t key_{};
  bool made_ = false;
};

}  // namespace vesk::rt
