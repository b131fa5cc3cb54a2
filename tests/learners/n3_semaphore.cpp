// SPDX-License-Identifier: MIT
// A C++20 learner's semaphore: two std::jthread workers each acquire a
// std::counting_semaphore that the main thread releases once the kernel
// shows both asleep on it. The semaphore is the library's template,
// compiled into the program from the system's headers, down to its futex
// call (the C library's syscall()); the lines that matter are this file's.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

constexpr int workers = 2;
std::counting_semaphore<workers> slots{0};
std::atomic<pid_t> tids[workers];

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
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      slots.acquire(); /* wait: slots */
      std::printf("worker %d has a slot\n", i);
    });
  }
  for (bool all = false; !all; sched_yield()) {
    all = true;
    for (const auto &tid : tids) all = all && tid != 0 && asleep_on(tid, &slots, sizeof slots);
  }
  slots.release(workers); /* wake: slots */
}
