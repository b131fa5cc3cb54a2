// SPDX-License-Identifier: MIT
// A C++ learner's threads: std::thread workers wait on a
// std::condition_variable until the main thread notifies them all, once
// the kernel shows each asleep in its wait, and end once the main thread
// sleeps in a join. The library's templates are
// compiled into the program from the system's headers; the lines that
// matter are this file's.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int workers = 2;
std::mutex lock;
std::condition_variable ready;
bool open_gate = false;
std::vector<pid_t> tids;
pid_t main_tid = 0;

// Whether the thread sleeps in the kernel in futex on a word of `object`.
bool asleep_on(pid_t tid, const void *object, std::size_t size) {
  char path[64];
  char call[256] = {};
  char stat[512] = {};
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  int fd = open(path, O_RDONLY);
  if (fd >= 0 && read(fd, call, sizeof call - 1) < 0) call[0] = '\0';
  if (fd >= 0) close(fd);
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  fd = open(path, O_RDONLY);
  if (fd >= 0 && read(fd, stat, sizeof stat - 1) < 0) stat[0] = '\0';
  if (fd >= 0) close(fd);
  char *end = nullptr;
  if (std::strtol(call, &end, 10) != SYS_futex) return false;
  const auto word = std::strtoul(end, nullptr, 16);
  const char *state = std::strrchr(stat, ')');
  const auto at = reinterpret_cast<unsigned long>(object);
  return state != nullptr && state[2] == 'S' && word >= at && word < at + size;
}

}  // namespace

int main() {
  main_tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([i] {
      std::unique_lock<std::mutex> held(lock);
      tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
      ready.wait(held, [] { return open_gate; }); /* wait: ready */
      std::printf("worker %d through\n", i);
      // Ended only once the main thread sleeps in a join: the first join
      // certainly waits.
      held.unlock();
      while (!asleep_on(main_tid, nullptr, ~0UL)) sched_yield();
    });
  }
  for (;;) {
    std::vector<pid_t> seen;
    {
      std::lock_guard<std::mutex> guard(lock);
      seen = tids;
    }
    bool all = seen.size() == workers;
    for (const auto tid : seen) all = all && asleep_on(tid, &ready, sizeof ready);
    if (all) break;
    sched_yield();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    open_gate = true;
  }
  ready.notify_all(); /* wake: ready */
  for (auto &t : threads) t.join();
}
