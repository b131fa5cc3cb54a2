// SPDX-License-Identifier: MIT
// The perf reader, and the scheduler's view that the run model makes of it,
// on pairs recorded on this project's machine by the timeline tool itself
// (multiexample-timeline --save-trace F.trace --save-sched F.sched, once on
// all CPUs and once with --cpus 0): each a strace trace and perf's sched
// events of the same run.

#include "read/perf.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "expect.hpp"
#include "read/strace.hpp"

#ifdef HAVE_TIMELINE
#include "model/run.hpp"
#endif

namespace {

std::string fixture(const std::string &name) { return std::string(FIXTURES_DIR) + "/" + name; }

struct Pair {
  const char *name;
  bool one_cpu;
};

const Pair pairs[] = {{"many-cpus", false}, {"one-cpu", true}};

void PrintTo(const Pair &pair, std::ostream *out) { *out << pair.name; }

class RecordedPair : public ::testing::TestWithParam<Pair> {};

TEST_P(RecordedPair, IsReadWholeInTimeOrder) {
  const auto events = perf::parse_file(fixture(std::string(GetParam().name) + ".sched"));
  ASSERT_FALSE(events.empty());
  int writes = 0;
  int created = 0;
  int switches = 0;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto &e = events[k];
    if (k > 0) {
      EXPECT_GE(e.ns, events[k - 1].ns);
    }
    EXPECT_EQ(e.line, k + 1) << "one event a line";
    if (e.kind == perf::Kind::write && e.fd == 1) ++writes;
    if (e.kind == perf::Kind::wakeup_new) ++created;
    if (e.kind == perf::Kind::sched_switch) {
      ++switches;
      EXPECT_FALSE(e.prev_state.empty());
    }
    if (e.kind == perf::Kind::migrate) {
      EXPECT_NE(e.orig_cpu, e.dest_cpu);
    }
  }
  EXPECT_EQ(writes, 8) << "the program's eight lines, each a write on its terminal";
  EXPECT_GE(created, 4) << "the four workers, at least";
  EXPECT_GT(switches, 0);
}

// The kernel's accounting of CPU time, which the fixtures predate: with and
// without the vruntime that older kernels print.
TEST(PerfParser, ReadsTheKernelsAccountingOfCpuTime) {
  const auto events = perf::parse_text(
      "18315 [000]  5219.592011703: sched:sched_stat_runtime: comm=multiexample pid=18315 "
      "runtime=3932314 [ns]\n"
      "   18 [003]  5219.592020199: sched:sched_stat_runtime: comm=multiexample pid=18316 "
      "runtime=10490 [ns] vruntime=123456 [ns]\n");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].kind, perf::Kind::runtime);
  EXPECT_EQ(events[0].pid, 18315);
  EXPECT_EQ(events[0].runtime, 3932314);
  EXPECT_EQ(events[1].pid, 18316) << "the task accounted, not the one on the CPU";
  EXPECT_EQ(events[1].cpu, 3);
  EXPECT_EQ(events[1].runtime, 10490);
}

// Writes as the tool records them (a system call's entry, its number and
// arguments), as the committed traces hold them (syscalls:sys_enter_write),
// and the entries of other calls, which are not writes.
TEST(PerfParser, ReadsWritesFromEitherTracepoint) {
  const auto events = perf::parse_text(
      "10068 [014]   589.930751000: raw_syscalls:sys_enter: NR " + std::to_string(SYS_write) +
      " (1, 55a1d08372a0, 108, 7ffc7ea189f0, 0, 7ffc7ea18a6f)\n"
      "10068 [014]   589.930752000: raw_syscalls:sys_enter: NR " +
      std::to_string(SYS_read) +
      " (1, 55a1d08372a0, 108, 7ffc7ea189f0, 0, 7ffc7ea18a6f)\n"
      "10069 [002]   589.930753000: syscalls:sys_enter_write: fd: 0x00000002, buf: "
      "0x55a1d08372a0, count: 0x0000001d\n");
  ASSERT_EQ(events.size(), 2U) << "the read is no write";
  EXPECT_EQ(events[0].kind, perf::Kind::write);
  EXPECT_EQ(events[0].line, 1U);
  EXPECT_EQ(events[0].pid, 10068);
  EXPECT_EQ(events[0].fd, 1);
  EXPECT_EQ(events[1].kind, perf::Kind::write);
  EXPECT_EQ(events[1].fd, 2);
}

TEST(PerfParser, RefusesWhatPerfScriptDoesNotPrintNamingTheLine) {
  const std::string good =
      "  100 [001]  2755.350999943: sched:sched_wakeup: comm=x pid=101 prio=120 "
      "target_cpu=001\n";
  const struct {
    const char *name;
    std::string text;
    const char *says;
  } cases[] = {
      {"another field list", good + "x 2755.4: sched:sched_switch: prev_pid=1\n",
       "line 2: not what"},
      {"cut off mid-line", good + "  100 [001]  2755.36", "cut off"},
      {"an event it does not record",
       good + "  100 [001]  2755.360000000: irq:irq_handler_entry: irq=1\n",
       "line 2: event irq:irq_handler_entry is not one the timeline records"},
      {"fields not as perf prints them",
       good + "  100 [001]  2755.360000000: sched:sched_switch: x\n",
       "line 2: the fields of sched:sched_switch"},
      {"time running backwards",
       good + "  100 [001]  2755.300000000: sched:sched_wakeup: comm=x pid=101 prio=120 "
              "target_cpu=001\n",
       "line 2: time runs backwards"},
      {"a time no clock reads",
       "  100 [001]  27553509999430.350999943: sched:sched_wakeup: comm=x pid=1 prio=1 "
       "target_cpu=001\n",
       "line 1: time 27553509999430.350999943 s is out of range"},
      {"a wall clock's time past 2106, whose ns would not add up in 64 bits",
       "  100 [001]  9999999999.350999943: sched:sched_wakeup: comm=x pid=1 prio=1 "
       "target_cpu=001\n",
       "line 1: time 9999999999.350999943 s is out of range"},
      {"a thread id beyond the kernel's",
       "  100 [001]  2755.350999943: sched:sched_wakeup: comm=x pid=99999999999 prio=1 "
       "target_cpu=001\n",
       "line 1: thread id 99999999999 is out of the kernel's range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      perf::parse_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const perf::ParseError &error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "one line";
    }
  }
}

// A line as long as a path can be printed, and longer: read without
// recursion on its length, each text field as long as it can be while the
// rest still reads (a task's name may hold what looks like a field).
TEST(PerfParser, ReadsLongLinesAndFieldsThatLookLikeFields) {
  const std::string big(std::size_t{100} * 1024, 'a');
  const struct {
    const char *name;
    std::string line;
    long pid;
    long prev_pid;
  } cases[] = {
      {"a path of 100 kB",
       "  100 [001]  2755.350999943: sched:sched_process_exec: filename=/" + big +
           " pid=101 old_pid=101",
       101, 0},
      {"task names of 100 kB, which hold a field's name",
       "  100 [001]  2755.350999943: sched:sched_switch: prev_comm=" + big +
           " prev_pid=7 prev_prio=120 prev_state=S ==> next_comm=x prev_pid=8 next_pid=102 "
           "next_prio=120 " +
           big + " prev_pid=9 prev_prio=120 prev_state=R ==> next_comm=" + big +
           " next_pid=103 next_prio=120",
       103, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = perf::parse_text(c.line + "\n");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].pid, c.pid);
    EXPECT_EQ(events[0].prev_pid, c.prev_pid);
  }
}

// The tracing file system's events, typed: numbered by their place among
// all those recorded, kept where they concern the tasks, with their
// printed lines for --save-sched.
TEST(TypedEvents, KeepsThoseThatConcernTheTasksInTheirOrder) {
  std::vector<perf::Event> events(3);
  events[0].kind = perf::Kind::sched_switch;
  events[0].prev_pid = 5;
  events[0].pid = 0;
  events[0].text = "switch from 5";
  events[1].kind = perf::Kind::wakeup;
  events[1].pid = 9;
  events[1].text = "wakeup of 9";
  events[2].kind = perf::Kind::write;
  events[2].tid = events[2].pid = 7;
  events[2].text = "write of 7";
  for (std::size_t k = 0; k < events.size(); ++k) events[k].ns = static_cast<std::int64_t>(k);
  const auto kept = perf::concerning(events, {5, 7});
  ASSERT_EQ(kept.events.size(), 2U);
  EXPECT_EQ(kept.events[0].line, 1U);
  EXPECT_EQ(kept.events[1].line, 3U);
  EXPECT_EQ(kept.kept, "switch from 5\nwrite of 7\n");
}

// The rules perf script's text is read by hold for typed events, in the
// same words.
TEST(TypedEvents, AreRefusedAsTheTextIsNamingTheEvent) {
  const struct {
    const char *name;
    void (*change)(perf::Event &);
    const char *says;
  } cases[] = {
      {"a thread id beyond the kernel's", [](perf::Event &e) { e.tid = 99999999999; },
       "line 2: thread id 99999999999 is out of the kernel's range"},
      {"a task switched from beyond the kernel's",
       [](perf::Event &e) {
         e.kind = perf::Kind::sched_switch;
         e.prev_pid = 4194305;
       },
       "line 2: thread id 4194305 is out of the kernel's range"},
      {"a CPU beyond the kernel's", [](perf::Event &e) { e.cpu = 8192; },
       "line 2: CPU 8192 is out of range"},
      {"a move to a CPU beyond the kernel's",
       [](perf::Event &e) {
         e.kind = perf::Kind::migrate;
         e.dest_cpu = -1;
       },
       "line 2: CPU -1 is out of range"},
      {"time running backwards", [](perf::Event &e) { e.ns = 5; }, "line 2: time runs backwards"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<perf::Event> events(2);
    for (auto &e : events) {
      e.kind = perf::Kind::wakeup;
      e.tid = e.pid = 100;
      e.ns = 10;
    }
    c.change(events[1]);
    try {
      perf::concerning(events, {100});
      ADD_FAILURE() << "accepted";
    } catch (const perf::ParseError &error) {
      EXPECT_EQ(std::string(error.what()), c.says);
    }
  }
}

// prev_state as the kernel's sched_switch format prints its bits.
TEST(TypedEvents, ReadTheTaskStateAsTheKernelPrintsIt) {
  const std::pair<std::uint64_t, const char *> states[] = {
      {0, "R"}, {0x100, "R+"}, {0x1, "S"}, {0x2, "D"}, {0x8, "t"}, {0x81, "S|I"}, {0x101, "S+"}};
  for (const auto &[bits, letters] : states) {
    perf::Event event;
    tracepoints::assign(event, tracepoints::Role::prev_state, static_cast<std::int64_t>(bits));
    EXPECT_EQ(event.prev_state, letters) << bits;
  }
}

#ifdef HAVE_TIMELINE
// The two clocks, aligned on the writes: every event that both traces see
// lands, on the run's time, where strace saw it, within what the tool
// claims. strace times a call when it stops at its entry; the exec and a
// clone3's new thread happen inside the call, before the next one.
TEST_P(RecordedPair, AgreesWithStraceWithinTheClaimedTolerance) {
  const std::string name = GetParam().name;
  const auto trace = strace::parse_file(fixture(name + ".trace"));
  const auto events = perf::parse_file(fixture(name + ".sched"));
  const auto run = timeline::build(trace, &events);
  ASSERT_TRUE(run.sched);
  const auto &sched = *run.sched;
  EXPECT_EQ(sched.pairs, 8U);
  const std::int64_t tolerance = sched.spread;
  EXPECT_LT(tolerance, 10000) << "within 10 ms";

  // The run's times of strace's calls, of the program's process.
  const std::int64_t t0 = run.started;
  auto perf_at = [&](const perf::Event &e) { return e.ns / 1000 + sched.offset; };
  auto strace_at = [&](const strace::Call &call) { return call.start_us - t0; };

  std::map<long, std::vector<std::int64_t>> strace_writes;
  for (const auto &call : trace.calls) {
    if (const auto w = strace::write(call); w && w->fd == 1) {
      strace_writes[call.pid].push_back(strace_at(call));
    }
  }
  // A write is late in perf only where the thread waited for a CPU between
  // strace's stop and the tracepoint (on one CPU, milliseconds): most are
  // within a tenth of a millisecond.
  std::map<long, std::size_t> seen;
  std::size_t close = 0;
  for (const auto &e : events) {
    if (e.kind != perf::Kind::write || e.fd != 1) continue;
    const auto at = strace_writes[e.pid].at(seen[e.pid]++);
    EXPECT_LE(std::abs(perf_at(e) - at), tolerance) << "write of " << e.pid;
    if (std::abs(perf_at(e) - at) <= 100) ++close;
  }
  EXPECT_GE(close, sched.pairs / 2 + 1);

  // The program's exec and each worker's creation fall inside their call.
  const auto &calls = trace.calls;
  auto inside = [&](std::int64_t at, std::size_t k, const char *what) {
    std::size_t next = k + 1;
    while (next < calls.size() && calls[next].pid != calls[k].pid) ++next;
    ASSERT_LT(next, calls.size());
    EXPECT_GE(at, strace_at(calls[k]) - tolerance) << what;
    EXPECT_LE(at, strace_at(calls[next]) + tolerance) << what;
  };
  int execs = 0;
  int creations = 0;
  for (const auto &e : events) {
    if (e.kind == perf::Kind::exec && e.text.find("multiexample ") != std::string::npos) {
      for (std::size_t k = 0; k < calls.size(); ++k) {
        if (calls[k].name == "execve" && strace_at(calls[k]) == 0) inside(perf_at(e), k, "exec");
      }
      ++execs;
    }
    if (e.kind != perf::Kind::wakeup_new) continue;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (strace::creates_thread(calls[k]) && strace::number(calls[k]) == e.pid) {
        inside(perf_at(e), k, "clone3's new thread");
        ++creations;
      }
    }
  }
  EXPECT_EQ(execs, 1);
  EXPECT_EQ(creations, 4);
}

// On one CPU the workers take turns: no two run at once. On many, they
// run side by side.
TEST_P(RecordedPair, ShowsTheWorkersTakingTurnsOnOneCpuAndSideBySideOnMany) {
  const std::string name = GetParam().name;
  const auto events = perf::parse_file(fixture(name + ".sched"));
  const auto run = timeline::build(strace::parse_file(fixture(name + ".trace")), &events);
  ASSERT_TRUE(run.sched);
  std::vector<std::pair<double, double>> running;  // every worker's slices
  for (const auto &w : run.workers) {
    const auto &thread = run.sched->threads.at(w.tid);
    EXPECT_GT(thread.on_cpu, 1000000 / 6) << "a billion increments at 6 GHz at the most";
    for (const auto &slice : thread.slices) {
      if (slice.state == timeline::State::running) {
        running.emplace_back(static_cast<double>(slice.start), static_cast<double>(slice.end));
      }
    }
  }
  EXPECT_EQ(expect::any_overlap(running), !GetParam().one_cpu);
}
#endif

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedPair, ::testing::ValuesIn(pairs), [](const auto &test) {
  std::string name = test.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
