/* SPDX-License-Identifier: MIT */
#include "record/tracefs_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tracefs.h>
#include <unistd.h>

/* Wraps libtracefs and libtraceevent in plain C calls that mostly report failure as -1 or NULL. An
   instance from tc_create is passed to the writing, switching and reading calls and ends in
   tc_destroy; the formats tc_formats parses are what tc_read_events reads its buffers with, until
   tc_free_formats. Leftover instances and uprobe groups are recognised by a prefix followed by
   their maker's pid. Nothing is kept here between calls: the caller holds every handle. */
int tc_mounted(void) {
  const char *path = NULL;
  return tracefs_tracing_dir_is_mounted(false, &path) == 1;
}

struct tracefs_instance *tc_create(const char *name) {
  return tracefs_instance_create(name);
}

/* The kernel's instance goes first, since removing it needs the handle that the second call frees.
   NULL is accepted, so an allocation's result can be passed in unchecked. */
void tc_destroy(struct tracefs_instance *instance) {
  if (instance == NULL) return;
  tracefs_instance_destroy(instance);
  tracefs_instance_free(instance);
}

void tc_remove_abandoned(const char *prefix) {
  char **names = tracefs_instances(NULL);
  if (names == NULL) return;
  const size_t length = strlen(prefix);
  for (char **name = names; *name != NULL; ++name) {
    if (strncmp(*name, prefix, length) != 0) continue;
    char *end = NULL;
    const long pid = strtol(*name + length, &end, 10);
    /* Only a prefix followed by a number to the end counts: after it, "412" gives 412, while
       "412x" stops at the x and is passed over. Zero and negatives must not reach kill, which
       takes them for process groups. */
    if (pid <= 0 || *end != '\0') continue;
    /* Signal 0 is never delivered, it only looks the pid up. EPERM would mean a live process of
       another user, so ESRCH alone counts as gone. */
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
      tc_destroy(tracefs_instance_alloc(NULL, *name));
    }
  }
  tracefs_list_free(names);
}

int tc_uprobe(const char *group, const char *event, const char *file, unsigned long long offset,
              const char *fetchargs) {
  struct tracefs_dynevent *probe = tracefs_uprobe_alloc(group, event, file, offset, fetchargs);
  if (probe == NULL) return -1;
  const int made = tracefs_dynevent_create(probe);
  const int error = errno;
  tracefs_dynevent_free(probe);
  errno = error;
  return made == 0 ? 0 : -1;
}

/* Whether a group is the prefix and the number of a process that is gone. */
static int abandoned(const char *name, const char *prefix) {
  const size_t length = strlen(prefix);
  if (strncmp(name, prefix, length) != 0) return 0;
  char *end = NULL;
  const long pid = strtol(name + length, &end, 10);
  return pid > 0 && *end == '\0' && kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

/* With a group, every probe listed for it goes and prefix may be NULL; with a NULL group, all
   groups are listed and only those abandoned() accepts lose their probes. */
void tc_remove_uprobes(const char *group, const char *prefix) {
  struct tracefs_dynevent **probes =
      tracefs_dynevent_get_all(TRACEFS_DYNEVENT_UPROBE | TRACEFS_DYNEVENT_URETPROBE, group);
  if (probes == NULL) return;
  for (struct tracefs_dynevent **probe = probes; *probe != NULL; ++probe) {
    char *system = NULL;
    tracefs_dynevent_info(*probe, &system, NULL, NULL, NULL, NULL);
    if (group != NULL || (system != NULL && abandoned(system, prefix))) {
      tracefs_dynevent_destroy(*probe, false);
    }
    free(system);
  }
  tracefs_dynevent_list_free(probes);
}

void tc_remove_uprobe_event(const char *group, const char *event) {
  /* One line removes every probe of the event, where libtracefs writes
   * one for each probe listed (each waits for the kernel's locks). */
  char line[256];
  const int length = snprintf(line, sizeof line, "-:%s/%s\n", group, event);
  /* snprintf returns the length it wanted, so 256 or more means the line was cut and could name
     another event. The fallback is wider than the request: it removes the group's every probe.
     Appending matters, as opening uprobe_events with truncation clears all probes. */
  if (length <= 0 || (size_t)length >= sizeof line ||
      tracefs_instance_file_append(NULL, "uprobe_events", line) < 0) {
    tc_remove_uprobes(group, NULL);
  }
}

int tc_write(struct tracefs_instance *instance, const char *file, const char *text) {
  return tracefs_instance_file_write(instance, file, text) < 0 ? -1 : 0;
}

int tc_write_words(struct tracefs_instance *instance, const char *file, const char *text) {
  char *path = tracefs_instance_get_file(instance, file);
  if (path == NULL) return -1;
  /* No O_TRUNC: on a list such as set_event_pid it would empty what is already there. */
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const int opened = errno;
  tracefs_put_tracing_file(path);
  if (fd < 0) {
    errno = opened;
    return -1;
  }
  /* The kernel takes a word a write, and says how much it took. */
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t taken = write(fd, text, left);
    /* A write that takes nothing sets no errno and would loop forever, so it ends as EIO. */
    if (taken <= 0) {
      const int error = taken < 0 ? errno : EIO;
      close(fd);
      errno = error;
      return -1;
    }
    text += taken;
    left -= (size_t)taken;
  }
  return close(fd) == 0 ? 0 : -1;
}

int tc_tracing(struct tracefs_instance *instance, int on) {
  return (on ? tracefs_trace_on(instance) : tracefs_trace_off(instance)) == 0 ? 0 : -1;
}

char *tc_last_error(struct tracefs_instance *instance) { return tracefs_error_last(instance); }

char *tc_read(struct tracefs_instance *instance, const char *file) {
  if (!tracefs_file_exists(instance, file)) return NULL;
  return tracefs_instance_file_read(instance, file, NULL);
}

/* Carries the caller's function and context through libtracefs' single context pointer; it lives
   on tc_read_events' stack, so only for that call. */
struct reading {
  struct tep_handle *tep;
  tc_event_fn *each;
  void *context;
};

static int read_one(struct tep_event *event, struct tep_record *record, int cpu, void *context) {
  const struct reading *reading = context;
  return reading->each(reading->context, reading->tep, event, record, cpu);
}

/* systems[k] and names[k] make one event. It is all or nothing: one format that cannot be read or
   parsed frees the whole handle and returns NULL. */
struct tep_handle *tc_formats(const char *const *systems, const char *const *names, int count) {
  /* Only these events' formats: libtracefs' own loader reads every one of
   * a system's and the kernel's symbols too, a quarter of a second. */
  struct tep_handle *tep = tep_alloc();
  if (tep == NULL) return NULL;
  int result = -1;
  int size = 0;
  char *header = tracefs_instance_file_read(NULL, "events/header_page", &size);
  if (header != NULL && size >= 0 &&
      tep_parse_header_page(tep, header, (unsigned long)size, (int)sizeof(long)) == 0) {
    result = 0;
    for (int k = 0; k < count && result == 0; ++k) {
      char *format = tracefs_event_file_read(NULL, systems[k], names[k], "format", &size);
      if (format == NULL || size < 0 ||
          tep_parse_event(tep, format, (unsigned long)size, systems[k]) != 0) {
        result = -1;
      }
      free(format);
    }
  }
  free(header);
  if (result != 0) {
    /* Kept over tep_free, which may change errno before the caller reads it. */
    const int error = errno;
    tep_free(tep);
    errno = error;
    return NULL;
  }
  return tep;
}

void tc_free_formats(struct tep_handle *tep) {
  if (tep != NULL) tep_free(tep);
}

int tc_read_events(struct tracefs_instance *instance, struct tep_handle *tep, tc_event_fn *each,
                   void *context) {
  struct reading reading = {tep, each, context};
  return tracefs_iterate_raw_events(tep, instance, NULL, 0, read_one, &reading) == 0 ? 0 : -1;
}
