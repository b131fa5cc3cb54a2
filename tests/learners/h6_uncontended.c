/* One thread locks and unlocks a mutex that no other thread wants: the
 * lock is never contended, so the C library takes it without a system
 * call, and strace alone cannot see it. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int counted;

static void *count(void *unused) {
  (void)unused;
  pthread_mutex_lock(&lock); /* the lock */
  ++counted;
  pthread_mutex_unlock(&lock); /* the unlock */
  return NULL;
}

int main(void) {
  printf("starting one thread\n");
  pthread_t thread;
  if (pthread_create(&thread, NULL, count, NULL) != 0) return 1;
  pthread_join(thread, NULL);
  printf("counted %d\n", counted);
  return 0;
}
