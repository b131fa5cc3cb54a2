// SPDX-License-Identifier: MIT
// The page: the script and style of timeline/page/, built into the tool,
// and the run's model as JSON with the program's source text. The script
// draws everything; the page without it says so.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "views/page/page_assets.hpp"
#include "views/views.hpp"
#include "views/vocabulary.hpp"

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
  threads.push_back({{"tid", run.pid}, {"name", run.thread_name(run.pid)}});
  for (const auto &w : run.workers) {
    threads.push_back({{"tid", w.tid}, {"name", run.thread_name(w.tid)}, {"created", w.created}});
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
    if (run_.ended_by != 0) {
      add("end", run_.ended_by, run_.end, run_.end,
          "exit_group(" + std::to_string(run_.status) + "): " + label(Term::end), run_.ended_from);
    }
    if (run_.refused) {
      add("refused", run_.pid, run_.refused->at, run_.refused->at,
          label(Term::refused) + ": " + run_.refused->error, run_.refused->from);
    }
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
    for (const auto &w : run_.workers) {
      add("create", run_.pid, w.created, w.created, "clone3: makes " + worker_name(w.index),
          w.created_from, {{"child", w.tid}});
      if (w.exited) {
        add("exit", w.tid, *w.exited, *w.exited,
            (run_.ending(w.tid).call.empty() ? "" : run_.ending(w.tid).call + ", then ") + "exit(" +
                std::to_string(w.exit_code.value_or(0)) + "): " + worker_name(w.index) +
                " ends itself",
            w.exited_from);
      }
    }
  }

  // The thread library's calls that uprobes saw, from the program's lines.
  void library_calls() {
    for (const auto &call : run_.library_calls) {
      if (!drawn(call)) continue;
      add(std::string(library_call.id), call.tid, call.entered, call.entered,
          library_call_text(call) + " (seen by a uprobe)", call.from,
          {{"function", call.function}, {"object", hex(call.object)}});
    }
  }

  void add_join(const Join &join) {
    const auto *w = join.index < static_cast<int>(run_.workers.size())
                        ? &run_.workers[static_cast<std::size_t>(join.index)]
                        : nullptr;
    json extra = {{"waited", join.waited}, {"returned", join.returned}};
    if (w != nullptr) extra["worker"] = w->tid;
    const auto what = "join of " + worker_name(join.index) +
                      (!join.waited    ? ": found it " + label(Term::found)
                       : join.returned ? ": futex wait until its exit clears the word"
                                       : ": still asleep when the run ended");
    add("join", run_.pid, join.start, join.end, what, join.from, extra);
  }

  const Run &run_;
  json events_ = json::array();
};

// Each thread's slices, [start, end, state, cpu], by tid; null where the
// scheduler was not recorded.
json sched_json(const Run &run) {
  if (!run.sched) return nullptr;
  json sched = json::object();
  for (const auto &[tid, thread] : run.sched->threads) {
    json slices = json::array();
    for (const auto &s : thread.slices) {
      slices.push_back({s.start, s.end, state_name(s.state), s.cpu});
    }
    sched[std::to_string(tid)] = slices;
  }
  return sched;
}

// The words and colours the page shows, by their ids.
json vocabulary_json() {
  json words = json::object();
  for (const auto &w : vocabulary) {
    words[std::string(w.id)] = {{"label", std::string(w.label)},
                                {"sentence", std::string(w.sentence)},
                                {"colour", std::string(w.colour)}};
  }
  return words;
}

json model(const Run &run, const std::map<std::string, std::string> &sources) {
  json data = {{"name", run.name()},
               {"pid", run.pid},
               {"end", run.end},
               {"status", run.status},
               {"interrupted", run.interrupted},
               {"threads", threads_json(run)},
               {"events", Events(run).all()},
               {"sched", sched_json(run)},
               {"sources", sources},
               {"vocabulary", vocabulary_json()}};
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
  out += in_script(model(run, sources).dump(1, ' ', false, json::error_handler_t::replace));
  out += "</script>\n<script>\n";
  out += page_script;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace timeline
