// SPDX-License-Identifier: MIT
// The page: the script and style of timeline/page/, built into the tool,
// and the run's model as JSON with the program's source text. The script
// draws everything; the page without it says so.
#include <nlohmann/json.hpp>
#include <string>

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

const char *state_name(State state) {
  switch (state) {
    case State::running:
      return "running";
    case State::runnable:
      return "runnable";
    case State::sleeping:
      return "sleeping";
    case State::stopped:
      return "held";
  }
  return "running";
}

// Every event of the run a thread's lane shows, in time order per kind:
// the script sorts and draws them.
json model(const Run &run, const std::map<std::string, std::string> &sources) {
  json threads = json::array();
  threads.push_back({{"tid", run.pid}, {"name", run.thread_name(run.pid)}});
  for (const auto &w : run.workers) {
    threads.push_back({{"tid", w.tid}, {"name", run.thread_name(w.tid)}, {"created", w.created}});
  }
  json events = json::array();
  auto event = [&](const std::string &kind, long tid, std::int64_t start, std::int64_t end,
                   const std::string &label, const Origin &origin,
                   const json &extra = json::object()) {
    json e = {{"kind", kind}, {"tid", tid},     {"start", start},
              {"end", end},   {"label", label}, {"origin", origin_json(origin)}};
    e.update(extra);
    events.push_back(e);
  };
  for (const auto &w : run.workers) {
    event("create", run.pid, w.created, w.created, "clone3: makes " + worker_name(w.index),
          w.created_from, {{"child", w.tid}});
    if (w.exited) {
      event("exit", w.tid, *w.exited, *w.exited,
            "exit(" + std::to_string(w.exit_code.value_or(0)) + "): " + worker_name(w.index) +
                " ends itself",
            w.exited_from);
    }
  }
  for (const auto &line : run.lines) {
    event("write", line.tid, line.at, line.at, "write: \"" + line.text + "\"", line.from,
          {{"text", line.text}});
  }
  for (const auto &join : run.joins) {
    const auto *w = join.index < static_cast<int>(run.workers.size())
                        ? &run.workers[static_cast<std::size_t>(join.index)]
                        : nullptr;
    json extra = {{"waited", join.waited}, {"returned", join.returned}};
    if (w != nullptr) extra["worker"] = w->tid;
    const auto label = "join of " + worker_name(join.index) +
                       (!join.waited    ? ": found it already ended"
                        : join.returned ? ": futex wait until its exit clears the word"
                                        : ": still asleep when the run ended");
    event("join", run.pid, join.start, join.end, label, join.from, extra);
  }
  if (run.ended_by != 0) {
    event("end", run.ended_by, run.end, run.end,
          "exit_group(" + std::to_string(run.status) + "): the process ends", run.ended_from);
  }
  if (run.refused) {
    event("refused", run.pid, run.refused->at, run.refused->at,
          "clone3 refused: " + run.refused->error, run.refused->from);
  }

  json sched = nullptr;
  if (run.sched) {
    sched = json::object();
    for (const auto &[tid, thread] : run.sched->threads) {
      json slices = json::array();
      for (const auto &s : thread.slices) {
        slices.push_back({s.start, s.end, state_name(s.state), s.cpu});
      }
      sched[std::to_string(tid)] = slices;
    }
  }
  return {{"name", run.name()},
          {"pid", run.pid},
          {"end", run.end},
          {"status", run.status},
          {"interrupted", run.interrupted},
          {"threads", threads},
          {"events", events},
          {"sched", sched},
          {"sources", sources},
          {"colours",
           {{"count", count_colour},
            {"wait", wait_colour},
            {"create", create_colour},
            {"line", line_colour},
            {"exit", exit_colour},
            {"life", life_colour},
            {"running", running_colour},
            {"runnable", runnable_colour},
            {"sleeping", sleeping_colour},
            {"held", stopped_colour}}}};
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
