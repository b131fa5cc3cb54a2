// SPDX-License-Identifier: MIT
#include "run.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace timeline {

const Worker *Run::worker(long tid) const {
  for (const auto &w : workers) {
    if (w.tid == tid) return &w;
  }
  return nullptr;
}

std::string Run::thread_name(long tid) const {
  if (tid == pid) return "main";
  const auto *w = worker(tid);
  return w != nullptr ? "worker " + std::to_string(w->index) : "thread " + std::to_string(tid);
}

Run build(const strace::Trace &trace) {
  if (trace.calls.empty()) throw std::runtime_error("the trace holds no system call");
  const auto &first = trace.calls.front();
  if (first.start_us < 0) throw std::runtime_error("the trace has no times (strace -ttt)");
  if (first.name != "execve") {
    throw std::runtime_error("line " + std::to_string(first.line) +
                             ": the trace does not begin with the program's execve");
  }
  // Nothing of the run comes before its execve: its times count from there.
  auto after_execve = [&first](const auto &events) {
    for (const auto &event : events) {
      if (event.line < first.line) {
        throw std::runtime_error("line " + std::to_string(event.line) +
                                 ": the trace holds events before the program's execve on line " +
                                 std::to_string(first.line));
      }
    }
  };
  after_execve(trace.ends);
  after_execve(trace.signals);
  Run run;
  run.pid = first.pid;
  // execve("/path/to/name", ...): its file name, for the caption.
  if (first.args.size() > 1 && first.args[0] == '"') {
    const auto path = first.args.substr(1, first.args.find('"', 1) - 1);
    run.program = path.substr(path.rfind('/') + 1);
  }
  const std::int64_t t0 = first.start_us;

  const auto end = std::find_if(trace.ends.begin(), trace.ends.end(),
                                [&run](const strace::End &e) { return e.pid == run.pid; });
  if (end == trace.ends.end()) {
    throw std::runtime_error("the trace is cut off: it does not end with the process's exit");
  }

  bool exit_group_seen = false;
  for (const auto &call : trace.calls) {
    const std::int64_t at = call.start_us - t0;
    if (call.pid == run.pid && strace::creates_thread(call)) {
      const int index = static_cast<int>(run.workers.size()) + (run.refused ? 1 : 0);
      const auto tid = strace::number(call);
      if (tid && *tid > 0) {
        Worker w;
        w.index = index;
        w.tid = *tid;
        w.tid_word = strace::child_tid(call).value_or(0);
        w.created = at;  // asked for; it may run before clone3 returns
        run.workers.push_back(w);
      } else if (call.returned) {
        run.refused = Refusal{index, at, strace::error(call).value_or(call.result)};
      }
    } else if (const auto written = strace::write(call); written && written->fd == 1) {
      std::size_t begin = 0;
      while (begin < written->data.size()) {
        auto newline = written->data.find('\n', begin);
        if (newline == std::string::npos) newline = written->data.size();
        run.lines.push_back({call.pid, at, written->data.substr(begin, newline - begin)});
        begin = newline + 1;
      }
      for (auto &w : run.workers) {
        if (w.tid == call.pid && !w.greeted) w.greeted = call.end_us - t0;
      }
    } else if (call.name == "exit") {
      for (auto &w : run.workers) {
        if (w.tid == call.pid) {
          w.exited = at;
          w.exit_code = strace::exit_code(call);
        }
      }
    } else if (call.name == "exit_group" && !exit_group_seen) {
      // Whichever thread calls it first ends the process: the main thread
      // after its joins, or a worker that ends more than itself.
      run.end = at;
      run.status = strace::exit_code(call).value_or(-1) & 0xff;
      run.ended_by = call.pid;
      exit_group_seen = true;
    }
  }
  if (!exit_group_seen) run.end = end->us - t0;

  // The joins, in index order: the main thread's futex waits on each
  // worker's tid word. A join that finds the word already cleared makes no
  // call at all; it is placed where the main thread moved on to it.
  if (!run.refused && run.status == 0) {
    // Each wait of the main thread, found once, goes to the join whose
    // worker's word it is on.
    std::vector<Join> joins(run.workers.size());
    for (const auto &call : trace.calls) {
      const auto f = strace::futex(call);
      if (call.pid != run.pid || !f || !strace::is_wait(*f)) continue;
      for (std::size_t k = 0; k < run.workers.size(); ++k) {
        if (f->address != run.workers[k].tid_word) continue;
        Join &join = joins[k];
        if (!join.waited) join.start = call.start_us - t0;
        join.waited = true;
        join.end = call.end_us - t0;
        join.address = f->address;
        join.value = f->value;
        join.result = call.result;
        join.returned = call.returned && call.result != "?";
        if (!join.returned) join.end = run.end;
      }
    }
    // A join with no wait found its worker ended. One whose worker had not
    // ended was never begun: the process ended first (or the main thread
    // joined no one), and neither was any join after a wait that never
    // returned.
    std::int64_t moved_on = run.workers.empty() ? 0 : run.workers.back().created;
    for (std::size_t k = 0; k < joins.size(); ++k) {
      joins[k].index = run.workers[k].index;
      if (!joins[k].waited) {
        if (!run.workers[k].exited) break;
        joins[k].start = joins[k].end = moved_on;
      }
      moved_on = joins[k].end;
      run.joins.push_back(joins[k]);
      if (!joins[k].returned) break;
    }
  }

  for (const auto &w : run.workers) {
    run.start_phase_end = std::max({run.start_phase_end, w.created, w.greeted.value_or(0)});
  }
  for (const auto &line : run.lines) {
    if (line.at < run.end) run.start_phase_end = std::max(run.start_phase_end, line.at);
  }
  if (run.refused) run.start_phase_end = std::max(run.start_phase_end, run.refused->at);
  return run;
}

}  // namespace timeline
