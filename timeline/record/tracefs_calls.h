/* SPDX-License-Identifier: MIT */
/* The calls this tool makes to libtracefs, whose header C++ cannot include
 * (it converts an int to an enum): each a plain C function of C types. */
#ifndef MULTIEXAMPLE_TRACEFS_CALLS_H
#define MULTIEXAMPLE_TRACEFS_CALLS_H

#ifdef __cplusplus
extern "C" {
#endif

struct tracefs_instance;

/* 1 where the tracing file system is mounted; it is never mounted here. */
int tc_mounted(void);
/* NULL with errno set where the instance cannot be made. */
struct tracefs_instance *tc_create(const char *name);
/* Removes the instance and frees it; NULL is nothing to do. */
void tc_destroy(struct tracefs_instance *instance);
/* Removes the instances whose names are the prefix and the number of a
 * process that is gone. */
void tc_remove_abandoned(const char *prefix);

/* Defines a uprobe of the event GROUP/EVENT (a new one, or one more probe of
 * it) on the file at `offset`, fetching `fetchargs`: 0, or -1 with errno
 * set. */
int tc_uprobe(const char *group, const char *event, const char *file, unsigned long long offset,
              const char *fetchargs);
/* Removes the group's uprobe events; NULL: every group named the prefix
 * and the number of a process that is gone. */
void tc_remove_uprobes(const char *group, const char *prefix);
/* Removes the uprobe event GROUP/EVENT with all its probes. */
void tc_remove_uprobe_event(const char *group, const char *event);

/* Writes one of the instance's files ("trace_clock",
 * "events/sched/sched_switch/enable"): 0 on success, -1 with errno set. */
int tc_write(struct tracefs_instance *instance, const char *file, const char *text);
/* Writes the words of `text` to one of the instance's files ("set_event",
 * which the kernel reads a word a write) through one descriptor, without
 * emptying the file first: 0, or -1 with errno set. */
int tc_write_words(struct tracefs_instance *instance, const char *file, const char *text);
int tc_tracing(struct tracefs_instance *instance, int on);

/* The kernel's last complaint about this instance, or NULL; free() it. */
char *tc_last_error(struct tracefs_instance *instance);
/* A file of the instance, or NULL where there is none; free() it. */
char *tc_read(struct tracefs_instance *instance, const char *file);

/* The formats of the events named by systems[k] and names[k], k < count,
 * as the kernel gives them: NULL with errno set where one cannot be read.
 * Freed with tc_free_formats. */
struct tep_handle;
struct tep_event;
struct tep_record;
struct tep_handle *tc_formats(const char *const *systems, const char *const *names, int count);
void tc_free_formats(struct tep_handle *tep);

/* Calls `each` for every event recorded, CPU by CPU, with the events'
 * formats (tep), the event's format, its record and its CPU; a `each` that
 * returns other than 0 stops the reading there. 0 on success, -1 with
 * errno set. */
typedef int tc_event_fn(void *context, struct tep_handle *tep, struct tep_event *event,
                        struct tep_record *record, int cpu);
int tc_read_events(struct tracefs_instance *instance, struct tep_handle *tep, tc_event_fn *each,
                   void *context);

#ifdef __cplusplus
}
#endif

#endif
