// SPDX-License-Identifier: MIT
// The page: the script and style of timeline/page/, built into the tool,
// and the run's model as JSON with the program's source text. The script
// draws everything; the page without it says so.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "views/lanes.hpp"
#include "views/page/page_assets.hpp"
#include "views/views.hpp"
#include "views/vocabulary.hpp"
#include "views/waits.hpp"

namespace timeline {
namespace {

using nlohmann::json;

json origin_json(const Origin &origin) {
  json stack = json::array();
  for (const auto &f : origin.stack) {
    json frame = {{"function", f.function}, {"module", f.module}};
    if (f.line > 0) frame.update({{"file", f.file}, {"line", f.line}});
    stack.push_back(frame);
  }
  json out = {{"stack", stack}};
  if (origin.line > 0) out.update({{"file", origin.file}, {"line", origin.line}});
  if (!origin.note.empty()) out["note"] = origin.note;
  return out;
}

// The state's id in the vocabulary.
std::string state_name(State state) {
  switch (state) {
    case State::running:
      return std::string(word(Term::running).id);
    case State::runnable:
      return std::string(word(Term::runnable).id);
    case State::sleeping:
      return std::string(word(Term::sleeping).id);
    case State::stopped:
      return std::string(word(Term::held).id);
  }
  return std::string(word(Term::running).id);
}

// The threads, in lane order.
json threads_json(const Run &run) {
  json threads = json::array();
  if (!run.traced) return threads;
  json main = {{"tid", run.pid}, {"name", run.thread_name(run.pid)}};
  if (const auto *exit = run.endings.exit_of(run.pid)) main["ended"] = exit->at;
  threads.push_back(main);
  for (const auto &w : run.workers) {
    threads.push_back({{"tid", w.tid}, {"name", run.thread_name(w.tid)}, {"created", w.created}});
  }
  // Each forked child's threads, in lanes of their own below.
  for (std::size_t k = 1; k < run.processes.size(); ++k) {
    const auto &process = run.processes[k];
    for (const auto &t : process.threads) {
      threads.push_back({{"tid", t.tid},
                         {"name", run.thread_name(t.tid)},
                         {"created", t.created},
                         {"ended", std::min(t.exited.value_or(process.end), process.end)},
                         {"process", process.pid}});
    }
  }
  return threads;
}

// Every event of the run a thread's lane shows, in time order per kind:
// the script sorts and draws them.
class Events {
 public:
  explicit Events(const Run &run) : run_(run) {}

  json all() {
    workers();
    // Each line's stream, where the run wrote to both.
    const bool streams = run_.wrote_errors();
    for (const auto &line : run_.lines) {
      json extra = {{"text", line.text}};
      if (streams) extra["fd"] = line.fd;
      add("write", line.tid, line.at, line.at,
          (line.fd == 2 ? "write to fd 2: \"" : "write: \"") + line.text + "\"", line.from, extra);
    }
    for (const auto &join : run_.joins) add_join(join);
    waits();
    if (run_.ended_by != 0) {
      add("end", run_.ended_by, run_.end, run_.end,
          "exit_group(" + std::to_string(run_.status) + "): " + label(Term::end), run_.ended_from);
    }
    add_signal();
    if (run_.refused) {
      add("refused", run_.pid, run_.refused->at, run_.refused->at,
          label(Term::refused) + ": " + run_.refused->error, run_.refused->from);
    }
    processes();
    library_calls();
    return std::move(events_);
  }

 private:
  void add(const std::string &kind, long tid, std::int64_t start, std::int64_t end,
           const std::string &what, const Origin &origin, const json &extra = json::object()) {
    json e = {{"kind", kind}, {"tid", tid},    {"start", start},
              {"end", end},   {"label", what}, {"origin", origin_json(origin)}};
    e.update(extra);
    events_.push_back(e);
  }

  void workers() {
    if (const auto *exit = run_.endings.exit_of(run_.pid)) {
      add("exit", run_.pid, exit->at, exit->at,
          (exit->call.empty() ? "" : exit->call + ", then ") + "exit(" +
              std::to_string(exit->code.value_or(0)) + "): main ends itself, the process lives on",
          *run_.endings.exit_origin(run_.pid));
    }
    for (const auto &w : run_.workers) {
      add("create", run_.creator(w), w.created, w.created,
          "clone3: makes " + run_.thread_name(w.tid), w.created_from, {{"child", w.tid}});
      if (w.exited) {
        const auto by = left_by(run_.ending(w.tid));
        add("exit", w.tid, *w.exited, *w.exited,
            (by.empty() ? "" : by + ", then ") + "exit(" + std::to_string(w.exit_code.value_or(0)) +
                "): " + run_.thread_name(w.tid) + " ends itself",
            w.exited_from);
      }
    }
  }

  // Each fork, with the child it made, the child's end, and each exec
  // after the program's own.
  void processes() {
    for (std::size_t k = 1; k < run_.processes.size(); ++k) {
      const auto &process = run_.processes[k];
      const auto child = run_.process_name(process);
      add("fork", process.forked_by, process.forked, process.forked,
          process.call + ": makes " + child + " (pid " + std::to_string(process.pid) + ")",
          process.forked_from, {{"child", process.pid}});
      if (process.ended.empty()) continue;
      const long by = process.ended_by != 0 ? process.ended_by : process.pid;
      add("end", by, process.end, process.end, child + " " + process.ended, process.ended_from);
    }
    for (const auto &process : run_.processes) {
      for (const auto &exec : process.execs) {
        add("exec", exec.tid, exec.at, exec.at, "execve(" + exec.path + "): " + label(Term::exec),
            exec.from);
      }
    }
  }

  // The signal of the program's own that ended it: where the thread it
  // hit ended, as an exit ends a thread's lane, with its own words.
  void add_signal() {
    const auto *signal = own_signal(run_);
    if (signal == nullptr || signal->tid == 0) return;
    add("exit", signal->tid, signal->at, signal->at, killing(run_, *signal), signal->from,
        {{"signal", signal->name}});
  }

  // The thread library's calls that uprobes saw, from the program's lines.
  void library_calls() {
    for (const auto &call : run_.library_calls) {
      if (!drawn(call)) continue;
      add(std::string(probed_call.id), call.tid, call.entered, call.entered,
          library_call_text(call) + " (seen by a uprobe)", call.from,
          {{"function", call.function}, {"object", library_call_object(call)}});
    }
  }

  void add_join(const Join &join) {
    const auto *w = join.index < static_cast<int>(run_.workers.size())
                        ? &run_.workers[static_cast<std::size_t>(join.index)]
                        : nullptr;
    json extra = {{"waited", join.waited}, {"returned", join.returned}};
    if (w != nullptr) extra["worker"] = w->tid;
    const auto what =
        join_name(run_, join) + (!join.waited    ? ": found it " + label(Term::found)
                                 : join.returned ? ": futex wait until its exit clears the word"
                                                 : ": still asleep when the run ended");
    add("join", run_.joiner(join), join.start, join.end, what, join.from, extra);
  }

  // Every other wait in a call that blocks, and each wake that ended one:
  // the wake's `block` is the index of its wait's.
  void waits() {
    for (const auto k : drawn_blocks(run_)) {
      const auto &block = run_.blocks[k];
      const auto lock = inner_lock(block);
      json extra = {{"block", k},
                    {"call", block.call},
                    {"syscall", block.syscall},
                    {"object", lock.empty() ? block.object : inner_lock_name(lock, block.object)},
                    {"code", wait_call(block)},
                    {"sleep", is_sleep(block)},
                    {"ended", ended_id(block.ended)},
                    {"how", ended_words(run_, k)}};
      if (block.relocking) {
        extra["re_locking"] = true;
        if (!block.call_object.empty()) extra["call_object"] = block.call_object;
      }
      if (block.address != 0) extra["address"] = hex(block.address);
      add("block", block.tid, block.start, block.end,
          wait_call(block) + (is_sleep(block) ? ": sleeps" : ": waits"), block.from, extra);
    }
    for (const auto k : drawn_wakes(run_)) {
      const auto &wake = run_.wakes[k];
      const auto &block = run_.blocks[wake.block];
      json extra = {{"block", wake.block},
                    {"call", wake.call},
                    {"object", wake.object},
                    {"code", wake_call(wake)},
                    {"wakes", block.tid}};
      if (wake.scheduler != Wake::Seen::unchecked) extra["scheduler"] = seen_id(wake.scheduler);
      add("woken", wake.tid, wake.at, wake.at,
          wake_call(wake) + ": wakes " + run_.thread_name(block.tid) + "'s " + wait_call(block) +
              scheduler_words(run_, wake),
          wake.from, extra);
    }
  }

  const Run &run_;
  json events_ = json::array();
};

// Each thread's slices by tid, as columns (the page makes them [start,
// end, state, cpu] again): `times` each slice's start and end, each time
// after the one before it (a slice's start is mostly its predecessor's
// end: a 0), `state` an index into `states`, and `cpu`. A busy run has a
// hundred thousand slices: these are well under half their size as arrays of
// four. Null where the scheduler was not recorded.
json sched_json(const Run &run) {
  if (!run.sched) return nullptr;
  const std::array states = {State::running, State::runnable, State::sleeping, State::stopped};
  json names = json::array();
  for (const auto state : states) names.push_back(state_name(state));
  json threads = json::object();
  for (const auto &[tid, thread] : run.sched->threads) {
    json times = json::array();
    json state = json::array();
    json cpu = json::array();
    std::int64_t last = 0;
    for (const auto &s : thread.slices) {
      times.push_back(s.start - last);
      times.push_back(s.end - s.start);
      last = s.end;
      state.push_back(std::find(states.begin(), states.end(), s.state) - states.begin());
      cpu.push_back(s.cpu);
    }
    threads[std::to_string(tid)] = {{"times", times}, {"state", state}, {"cpu", cpu}};
  }
  return {{"states", names}, {"threads", threads}};
}

// A column of strings with few distinct ones: the distinct ones, and an
// index into them for each; any other column as it is.
json words_json(json column) {
  std::map<std::string, std::size_t> index;
  for (const auto &value : column) {
    if (!value.is_string()) return column;
    index.emplace(value.get<std::string>(), 0);
  }
  if (4 * index.size() > column.size()) return column;
  json values = json::array();
  for (auto &[text, k] : index) {
    k = values.size();
    values.push_back(text);
  }
  json of = json::array();
  for (const auto &value : column) of.push_back(index.at(value.get<std::string>()));
  return {{"values", values}, {"index", of}};
}

// The events as columns, a list per field in the events' order: each
// field named once, not once an event, for a big run's tens of thousands
// of events (the page makes them objects again). A field that most events
// lack is kept apart, by event index; a field of few distinct words is
// written as indices into them. Origins, most of them alike (a loop's
// line), are each written once, in `origins`, and named by their index.
json events_json(const json &events, json &origins) {
  std::map<std::string, std::size_t> origin_index;
  std::map<std::string, std::size_t> present;
  for (const auto &e : events) {
    for (const auto &[key, value] : e.items()) ++present[key];
  }
  json fields = json::object();
  json sparse = json::object();
  for (const auto &[key, count] : present) {
    const bool dense = 2 * count >= events.size();
    json column = dense ? json::array() : json::object();
    for (std::size_t k = 0; k < events.size(); ++k) {
      const auto &e = events[k];
      const auto at = e.find(key);
      json value = at == e.end() ? json() : *at;
      if (key == "origin") {
        const auto text = value.dump();
        const auto [known, added] = origin_index.emplace(text, origins.size());
        if (added) origins.push_back(std::move(value));
        value = known->second;
      }
      if (dense)
        column.push_back(std::move(value));
      else if (at != e.end())
        column[std::to_string(k)] = std::move(value);
    }
    if (!dense) {
      sparse[key] = std::move(column);
      continue;
    }
    fields[key] = words_json(std::move(column));
  }
  return {{"count", events.size()}, {"fields", fields}, {"sparse", sparse}};
}

// The words and colours the page shows, by their ids: the
// demonstration's, or another program's; those of processes only where the
// run had them; and each colour the dark scheme gives otherwise.
json vocabulary_json(const Run &run) {
  json words = json::object();
  const bool demonstration = run.demonstration();
  const bool forked = run.processes.size() > 1;
  const bool execed = std::any_of(run.processes.begin(), run.processes.end(),
                                  [](const Process &p) { return !p.execs.empty(); });
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    const auto term = static_cast<Term>(k);
    if ((term == Term::fork && !forked) || (term == Term::exec && !execed)) continue;
    const auto w = word(term, demonstration);
    words[std::string(w.id)] = {{"label", std::string(w.label)},
                                {"sentence", std::string(w.sentence)},
                                {"colour", std::string(w.colour)}};
  }
  for (const auto &dark : on_dark) {
    if (auto found = words.find(std::string(dark.id)); found != words.end()) {
      (*found)["dark"] = std::string(dark.colour);
    }
  }
  return words;
}

// The lanes, where threads are grouped: each lane's name, whether it is a
// group's, and its threads' tids.
json lanes_json(const Lanes &lanes) {
  json out = json::array();
  for (const auto &lane : lanes.all()) {
    out.push_back({{"name", lane.name}, {"group", lane.group}, {"tids", lane.tids}});
  }
  return out;
}

json model(const Run &run, const std::map<std::string, std::string> &sources) {
  json origins = json::array();
  json events = events_json(Events(run).all(), origins);
  json data = {{"name", run.name()},
               {"pid", run.pid},
               {"end", run.end},
               {"status", run.status},
               {"interrupted", run.interrupted},
               {"threads", threads_json(run)},
               {"events", std::move(events)},
               {"origins", std::move(origins)},
               {"sched", sched_json(run)},
               {"sources", sources},
               {"vocabulary", vocabulary_json(run)}};
  // Where the demonstration's words are not the run's, and where its
  // threads are drawn in groups, the script is told so.
  if (run.traced && !run.demonstration()) data["demonstration"] = false;
  if (run.traced) {
    if (const Lanes lanes(run); lanes.any_group()) data["lanes"] = lanes_json(lanes);
  }
  if (killed(run)) data["signal"] = run.signal;
  if (!run.traced) data["traced"] = false;
  return data;
}

// JSON inside a <script> element: nothing in it may close the element.
std::string in_script(std::string text) {
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at)) {
    text.replace(at, 2, "<\\/");
  }
  return text;
}

}  // namespace

std::string page(const Run &run, const std::map<std::string, std::string> &sources) {
  const auto title = escape(run.name()) + ": the run, line by line";
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + title + "</title>\n<style>\n";
  out += page_style;
  out +=
      "</style>\n</head>\n<body>\n<noscript><p>This page draws the run with JavaScript; "
      "the picture (.svg) beside it shows the same run without.</p></noscript>\n";
  out += "<script type=\"application/json\" id=\"run\">";
  out += in_script(model(run, sources).dump(-1, ' ', false, json::error_handler_t::replace));
  out += "</script>\n<script>\n";
  out += page_script;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace timeline
