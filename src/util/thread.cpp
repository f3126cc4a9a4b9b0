/*
 * Runs closures on named threads: single pthreads where the stack size can be chosen, or a pool
 * whose workers share one queue. Both single-thread helpers use `start_thread` and differ in
 * whether they detach or join. In the pool, `mutex_` guards `queue_` and `stopping_`, and workers
 * sleep on `cv_` until either changes.
 */
#include "util/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quelvo::util {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // The new thread owns the start record and frees it after the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) set_thread_name(start->name);
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(std::string name, std::function<void()> body,
                               std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the record, so it is freed here.
    delete start;
    return fail(std::strerror(rc));
  }
  return tid;
}

}  // namespace

void set_thread_name(const std::string& name) {
  // Linux refuses a name longer than 15 bytes plus the terminator instead of shortening it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Status spawn_detached(std::string name, std::function<void()> body, std::size_t stack_size) {
  TRY_ASSIGN(pthread_t tid, start_thread(std::move(name), std::move(body), stack_size));
  pthread_detach(tid);
  return {};
}

Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
  TRY_ASSIGN(pthread_t tid, start_thread("", std::move(body), stack_size));
  // Because of the join, `body` may refer to the caller's locals.
  pthread_join(tid, nullptr);
  return {};
}

ThreadPool::ThreadPool(std::string name, std::size_t workers)
    : name_(std::move(name)), size_(workers) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, or a worker about to sleep could miss the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // The workers start with the first task, so that a pool nothing uses costs no threads.
    for (std::size_t i = workers_.size(); i < size_; ++i) {
      // Capturing `this` relies on the destructor's join.
      workers_.emplace_back([this, i] {
        set_thread_name(fmt::format("{}-{}", name_, i));
        work();
      });
    }
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means the pool is stopping; until then, queued tasks are still taken.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so tasks overlap and may post others.
    task();
  }
}

}  // namespace quelvo::util
