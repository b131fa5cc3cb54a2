// SPDX-License-Identifier: MIT
// A preload library for the tests: it stands between multiexample and the
// thread library, records each pthread_create, pthread_join and pthread_exit
// call, and can refuse one chosen creation.
//
//   THREAD_SPY_LOG=PATH        append one line per event to PATH
//   THREAD_SPY_REFUSE=K:ERRNO  make creation number K (from 0) fail with ERRNO
//   THREAD_SPY_KEY=1           give each new thread a thread-specific value
//                              whose destructor records "destructor arg=N"
//
// Lines: "create attr=null|set arg=N result=R", "start arg=N" (in the new
// thread), "return arg=N" (if a start routine returns), "join arg=N
// result=null|set" (N is the start argument of the joined thread) and
// "pthread_exit".

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using join_fn = int (*)(pthread_t, void **);
using exit_fn = void (*)(void *);

template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// One write per line, to a file opened for appending: lines from several
// threads never mix.
void record(const char *format, ...) {  // NOLINT(cert-dcl50-cpp): printf-style on purpose
  const char *path = std::getenv("THREAD_SPY_LOG");
  if (path == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0) {
    [[maybe_unused]] const auto written = write(fd, line, static_cast<std::size_t>(length));
  }
  close(fd);
}

std::intptr_t as_number(void *pointer) { return reinterpret_cast<std::intptr_t>(pointer); }

// Which start argument each created thread got, to name joined threads.
struct Started {
  pthread_t handle;
  void *arg;
};
Started started[64];
int started_count = 0;
int creations = 0;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

struct Start {
  void *(*routine)(void *);
  void *arg;
};

// The key's destructor runs only when a thread ends through the thread
// library (pthread_exit, or a return from its start routine): what the
// library learns of a thread's end. The value is the start argument plus
// one, as a null value has no destructor call.
pthread_key_t key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void destructor(void *value) {
  record("destructor arg=%jd\n", static_cast<std::intmax_t>(as_number(value) - 1));
}

void make_key() { pthread_key_create(&key, destructor); }

void *trampoline(void *raw) {
  const Start start = *static_cast<Start *>(raw);
  std::free(raw);
  record("start arg=%jd\n", static_cast<std::intmax_t>(as_number(start.arg)));
  if (std::getenv("THREAD_SPY_KEY") != nullptr) {
    pthread_once(&key_once, make_key);
    pthread_setspecific(key, reinterpret_cast<void *>(as_number(start.arg) + 1));
  }
  void *result = start.routine(start.arg);
  record("return arg=%jd\n", static_cast<std::intmax_t>(as_number(start.arg)));
  return result;
}

// Whether this creation is the one THREAD_SPY_REFUSE names, and with what.
int refusal(int creation) {
  const char *spec = std::getenv("THREAD_SPY_REFUSE");
  if (spec == nullptr) return 0;
  char *end = nullptr;
  const long which = std::strtol(spec, &end, 10);
  if (end == spec || *end != ':') return 0;
  const long error = std::strtol(end + 1, nullptr, 10);
  return which == creation ? static_cast<int>(error) : 0;
}

}  // namespace

extern "C" {

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) {
  static const auto real = next<create_fn>("pthread_create");
  pthread_mutex_lock(&lock);
  const int creation = creations++;
  pthread_mutex_unlock(&lock);

  int result = refusal(creation);
  if (result == 0) {
    auto *start = static_cast<Start *>(std::malloc(sizeof(Start)));
    if (start == nullptr) return EAGAIN;
    *start = {routine, arg};
    result = real(thread, attr, trampoline, start);
    if (result == 0) {
      pthread_mutex_lock(&lock);
      if (started_count < 64) started[started_count++] = {*thread, arg};
      pthread_mutex_unlock(&lock);
    } else {
      std::free(start);
    }
  }
  record("create attr=%s arg=%jd result=%d\n", attr == nullptr ? "null" : "set",
         static_cast<std::intmax_t>(as_number(arg)), result);
  return result;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved
int pthread_join(pthread_t thread, void **result) {
  static const auto real = next<join_fn>("pthread_join");
  std::intmax_t arg = -1;
  pthread_mutex_lock(&lock);
  for (int k = 0; k < started_count; ++k) {
    if (pthread_equal(started[k].handle, thread) != 0) arg = as_number(started[k].arg);
  }
  pthread_mutex_unlock(&lock);
  record("join arg=%jd result=%s\n", arg, result == nullptr ? "null" : "set");
  return real(thread, result);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved
void pthread_exit(void *value) {
  static const auto real = next<exit_fn>("pthread_exit");
  record("pthread_exit\n");
  real(value);
  std::abort();  // The real one does not return either.
}

}  // extern "C"
