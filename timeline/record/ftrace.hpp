// SPDX-License-Identifier: MIT
// Records tracepoints through the kernel's tracing file system, in a
// tracing instance of the tool's own (libtracefs, libtraceevent; see
// tracefs_calls.h): the
// kernel's ring buffers fill while the run runs and are read once it has
// ended. Nothing starts beside the run, so the recording costs what the
// events cost and a few milliseconds more, where perf record costs about
// a second whatever the run. Root only, as the tracing file system is.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "record/tracepoints.hpp"
#include "record/uprobes.hpp"

struct tracefs_instance;
struct tep_handle;

namespace ftrace {

// One tracepoint, with the filter the kernel keeps its events by (empty:
// every event).
struct Tracepoint {
  const tracepoints::Tracepoint *point;
  std::string filter;  // "prev_comm == \"multiexample\""
};

// Why a recording cannot be made here, in a few words.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The uprobes to record beside the tracepoints, in the same instance, and
// the filter the kernel keeps their events by.
struct Probes {
  std::vector<uprobes::Probe> probes;
  std::string filter;  // "comm == \"multiexample\""
};

class Recording {
 public:
  // Records from here on; throws Unavailable. With `text`, each event
  // is also printed as perf script prints it (for --save-sched). Only the
  // events of this process's tasks and of every task it forks from here
  // on are kept (strace, the program, its children, whatever each execs).
  // The probes, defined for this recording alone, are removed with its
  // instance; where the kernel refuses them the tracepoints are recorded
  // all the same, and probes_refused() says why.
  Recording(const std::vector<Tracepoint> &tracepoints, bool text, const Probes &probes = {});
  ~Recording();  // the instance goes, and its buffers with it
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;

  struct Result {
    // In time order (each CPU's in the order recorded), their fields read
    // as the kernel's formats give them.
    std::vector<tracepoints::Event> events;
    long long lost = 0;  // events the kernel's buffers had no room for
    // The instance's removal, which takes the kernel a tenth of a second
    // (clearing the pid filter, it waits for the filter to be unused):
    // begun as the recording stops, it goes on while the buffers are read
    // and the run is drawn, and is waited for when this is destroyed.
    std::jthread removal;
  };
  // Stops recording and reads what was recorded.
  Result stop();

  [[nodiscard]] const std::optional<std::string> &probes_refused() const { return refused_; }

 private:
  void define_probes(const Probes &probes);
  // A mark: a write of nothing to marks_fd_, which the instance records,
  // at a time read off the wall clock. One as the recording starts and one
  // as it stops put the events' times on the wall clock, as strace's are,
  // whatever the instance's clock and however its rate drifts from it.
  void mark();
  [[nodiscard]] bool is_mark(const tracepoints::Event &e) const;
  void to_wall_clock(std::vector<tracepoints::Event> &events) const;
  // The formats of the events recorded, for the reading.
  void load_formats();

  tracefs_instance *instance_ = nullptr;
  std::string group_;                   // the probes' events' system, empty where none were made
  std::vector<uprobes::Probe> probes_;  // those defined
  std::optional<std::string> refused_;
  std::vector<Tracepoint> tracepoints_;  // whose formats read the buffers
  bool text_ = false;
  tep_handle *tep_ = nullptr;  // the formats; nullptr where they could not be read
  int formats_error_ = 0;      // why not, an errno
  struct Mark {
    long tid = 0;           // the thread that marked
    std::int64_t wall = 0;  // ns, halfway between the wall clock's readings around it
  };
  int marks_fd_ = -1;  // /dev/null
  std::vector<Mark> marks_;
};

}  // namespace ftrace
