// SPDX-License-Identifier: MIT
// multiexample: four threads of one process, each ending itself in the kernel.
//
// The main thread announces and starts four workers, 0 to 3. Each worker
// greets, counts to one billion and then ends its own thread with the raw
// thread-exit system call, SYS_exit. That call ends only the calling thread;
// the process lives on, and the main thread joins the workers in index order
// and returns 0.
//
// What to watch for when it runs:
//   - each greeting comes after its own announcement, but greetings and later
//     announcements interleave as the scheduler pleases;
//   - the process does not end until all four counts are done, although no
//     worker ever returns or calls pthread_exit;
//   - under `strace -f`, each worker ends with exit(0) and the process with
//     exit_group(0) from the main thread.
//
// If a worker cannot be started, the error number goes to standard output and
// exit(-1) ends the whole process at once (the parent sees status 255).

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int thread_count = 4;
constexpr int spin_count = 1000000000;

void *print_hello_world(void *tid) {
  // The index came by value inside the pointer; it never points at memory.
  std::printf("Hello World. Greetings from thread %d\n",
              static_cast<int>(reinterpret_cast<std::intptr_t>(tid)));

  for (int i = 0; i < spin_count; ++i) {
    // An empty asm that claims to read and change i, in a register. The
    // optimiser can no longer know i's value, so it must perform every one
    // of the increments at run time, yet in an optimised build i never
    // leaves its register: each step is one register increment, with no
    // load or store of the counter (-O0 keeps every variable in memory).
    asm volatile("" : "+r"(i));
  }

  // End this thread only, in the kernel, bypassing the thread library:
  // no pthread_exit, no return. The rest of the process runs on, and the
  // kernel's clearing of this thread's id is what lets pthread_join return.
  syscall(SYS_exit, 0);
  return nullptr;  // Not reached; a start routine must have this form.
}

}  // namespace

int main(int argc, char *argv[]) {
  (void)argc;  // The program takes no arguments and ignores any it is given.
  (void)argv;

  pthread_t threads[thread_count];
  int status;
  int i;

  for (i = 0; i < thread_count; ++i) {
    std::printf("Main here. Creating thread %d\n", i);
    // Pass i by value, not &i: this loop goes on changing i while the new
    // thread starts, so an address would let a worker read a later index.
    status = pthread_create(&threads[i], nullptr, print_hello_world,
                            reinterpret_cast<void *>(static_cast<std::intptr_t>(i)));
    if (status != 0) {
      // exit flushes standard output without taking its lock, so it could
      // deliver the greeting of a worker caught halfway through printf.
      // Holding the lock first lets any greeting under way finish whole and
      // keeps later ones out; exit then ends the workers where they stand.
      flockfile(stdout);
      std::printf("Oops. pthread_create returned error code %d\n", status);
      std::exit(-1);
    }
  }

  for (i = 0; i < thread_count; ++i) {
    pthread_join(threads[i], nullptr);
  }

  return 0;
}
