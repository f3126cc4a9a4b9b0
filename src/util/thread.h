#pragma once
// Named background threads and the small pool that runs asynchronous work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/expected.h"

namespace quelvo::util {

// Names the calling thread (at most 15 bytes are kept), so a stack dump tells which is which.
void set_thread_name(const std::string& name);

// Starts a detached thread with a name and, when `stack_size` is not 0, that stack size.
Status spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// Runs `body` on a new thread with the given stack size and waits for it to end.
Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body);

// A fixed set of worker threads taking closures from one queue, started by the first post.
// Destruction lets queued work finish, then joins the workers.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  const std::string name_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quelvo::util
