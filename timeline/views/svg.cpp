// SPDX-License-Identifier: MIT
// The picture is written as text, with real <text> labels. Colours are the
// Okabe-Ito palette, which colour-blind readers tell apart, and every kind
// of event also has its own shape.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "views/lanes.hpp"
#include "views/views.hpp"
#include "views/vocabulary.hpp"
#include "views/waits.hpp"

namespace timeline {
namespace {

constexpr double width = 960;
constexpr double plot_left = 170;
constexpr double plot_right = 870;
constexpr double lane_height = 26;
constexpr double sched_lane_height = 36;  // room for the scheduler's band under the bars

// The scheduler's states each have a band of their own height too, from
// `top` under the lane's line; a running slice has its CPU's number written
// in it where it fits.
struct Band {
  double top;
  double height;
};

Band band_of(State state, double top) {
  switch (state) {
    case State::running:
    case State::runnable:
      return {top, 7};
    case State::sleeping:
      return {top + 2, 3};
    case State::stopped:
      return {top + 1, 5};
  }
  return {top, 7};
}

Term state_term(State state) {
  switch (state) {
    case State::running:
      return Term::running;
    case State::runnable:
      return Term::runnable;
    case State::sleeping:
      return Term::sleeping;
    case State::stopped:
      return Term::held;
  }
  return Term::running;
}

}  // namespace

std::string escape(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters have no place in XML text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string place(const Origin &origin) {
  return origin.line > 0 ? origin.file + ":" + std::to_string(origin.line) : std::string();
}

namespace {

// A tooltip's last words: the line of the program that made the event.
std::string made_by(const Origin &origin) {
  const auto where = place(origin);
  return where.empty() ? std::string() : escape(", made by line " + where);
}

// How the thread left its start function before its exit, where the
// thread library made the exit: "pthread_exit, then ", "return or
// pthread_exit, then " where the trace cannot tell.
std::string by_call(const Ending &ending) {
  const auto by = left_by(ending);
  return by.empty() ? std::string() : by + ", then ";
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string num(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

std::string ms(std::int64_t us, int decimals = 1) { return milliseconds(us, decimals) + " ms"; }

// A "nice" step for axis ticks: 1, 2 or 5 times a power of ten.
double tick_step(double span) {
  double step = 1;
  while (span / step > 10) step *= 10;
  while (span / step < 4) step /= 10;
  if (span / step > 8) step *= 2;
  if (span / step > 8) step *= 2.5;
  return step;
}

// What a panel is for, which says what it draws: the start, zoomed, has the
// printed lines' marks and the labels of what happens there; the whole run
// below it has the spans' labels, the wake arrows and the joins that found
// their worker ended; the only panel of a short run has all of them.
enum class Role { start, whole, only };

class Panel {
 public:
  Panel(Role role, double top, std::int64_t from, std::int64_t to, double lane)
      : role_(role), top_(top), from_(from), to_(std::max(to, from + 1)), lane_height_(lane) {}
  [[nodiscard]] bool shows_lines() const { return role_ != Role::whole; }
  [[nodiscard]] bool shows_start_labels() const { return role_ != Role::whole; }
  [[nodiscard]] bool shows_span_labels() const { return role_ != Role::start; }
  [[nodiscard]] bool shows_wakes() const { return role_ != Role::start; }
  [[nodiscard]] bool shows_found_joins() const { return role_ != Role::start; }
  // The process's end, where it lies in the panel's range.
  [[nodiscard]] bool shows_end(std::int64_t end) const {
    return role_ != Role::start || end <= to_;
  }
  [[nodiscard]] double x(std::int64_t us) const {
    const auto at = static_cast<double>(us);
    return plot_left + (at - static_cast<double>(from_)) / static_cast<double>(to_ - from_) *
                           (plot_right - plot_left);
  }
  [[nodiscard]] double lane(std::size_t k) const {
    return top_ + lane_height_ * (static_cast<double>(k) + 0.5);
  }
  [[nodiscard]] double bottom(std::size_t lanes) const {
    return top_ + lane_height_ * static_cast<double>(lanes);
  }
  [[nodiscard]] std::int64_t from() const { return from_; }
  [[nodiscard]] std::int64_t to() const { return to_; }

 private:
  Role role_;
  double top_;
  std::int64_t from_;
  std::int64_t to_;
  double lane_height_;
};

class Picture {
 public:
  explicit Picture(const Run &run)
      : run_(run),
        lanes_(run),
        demonstration_(run.demonstration()),
        blocks_(drawn_blocks(run)),
        wakes_(drawn_wakes(run)),
        rows_(process_rows(run)) {}

  std::string draw() {
    if (!run_.traced) {
      // Nothing to draw but the sentence that says so.
      const std::string caption = run_.name() + ": " + label(Term::nothing);
      text(16, 28, caption, "title");
      text(16, 48,
           capitalised(label(Term::interrupted)) + " before " + run_.name() +
               " ran: " + label(Term::nothing) + ", so there is no thread to draw.",
           "note");
      return document(caption, 64);
    }
    const std::string caption = run_.images() + ": one run of " +
                                std::to_string(run_.workers.size() + 1) + " threads" +
                                children_said();
    double y = draw_header(caption);
    y = draw_panels(y + 30);
    y = draw_lines(y);
    y = draw_legend(y + 10);
    return document(caption, y + 10);
  }

 private:
  // The caption, how the run ended, and how the scheduler's view was
  // aligned; returns where the panels begin.
  double draw_header(const std::string &caption) {
    double y = 28;
    text(16, y, caption, "title");
    y += 4;  // the first note 20 below the title, the others 16 apart
    std::vector<std::string> notes = {
        "Traced with strace -f -ttt, standard output on a pseudo-terminal. " + ending()};
    if (run_.sched) {
      const std::string aligned = run_.sched->on_clock
                                      ? std::string(same_clock_text)
                                      : "on " + pairs_text(*run_.sched) + " to within " +
                                            milliseconds(run_.sched->spread, 3) + " ms";
      notes.push_back(
          "Under each lane, the scheduler's view (the kernel's sched tracepoints), aligned with "
          "strace " +
          aligned + ".");
    }
    for (const auto &sentence : lanes_.caption(run_.sched.has_value())) notes.push_back(sentence);
    for (const auto &note : notes) {
      for (const auto &line : wrapped(note)) {
        y += 16;
        text(16, y, line, "note");
      }
    }
    return y;
  }

  // A note's lines, as many as it takes to stay within the picture: at
  // the notes' 12 px, some 150 characters fit its width.
  static std::vector<std::string> wrapped(const std::string &note) {
    constexpr std::size_t fits = 150;
    std::vector<std::string> lines;
    std::string_view rest = note;
    while (rest.size() > fits) {
      auto cut = rest.rfind(' ', fits);
      if (cut == std::string_view::npos || cut == 0) cut = fits;
      lines.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(std::min(rest.size(), cut + 1));
    }
    lines.emplace_back(rest);
    return lines;
  }

  // How the run ended, in a sentence or two.
  [[nodiscard]] std::string ending() const {
    if (!demonstration_) return program_ending();
    std::string how;
    const auto joined = std::count_if(run_.joins.begin(), run_.joins.end(),
                                      [](const Join &join) { return join.returned; });
    const auto of_workers = " of " + std::to_string(run_.workers.size()) + " workers joined";
    if (run_.interrupted) {
      return capitalised(interruption(run_)) + " at " + ms(run_.end) +
             ", each thread as it was then; " + std::to_string(joined) + of_workers + ".";
    }
    if (run_.refused) {
      how = "The start of " + worker_name(run_.refused->index) + " was refused (" +
            run_.refused->error + ")";
    } else if (run_.ended_by != 0 && run_.ended_by != run_.pid) {
      how = capitalised(run_.thread_name(run_.ended_by)) + " ended the process with exit_group";
    } else if (static_cast<std::size_t>(joined) == run_.workers.size()) {
      how = "All " + std::to_string(run_.workers.size()) + " workers joined";
    } else {
      how = std::to_string(joined) + of_workers;
    }
    return how + "; exit status " + std::to_string(run_.status) + " at " + ms(run_.end) + ".";
  }

  // Another program's ending: its threads, its joins where it made them.
  [[nodiscard]] std::string program_ending() const {
    const auto made = std::to_string(run_.workers.size()) +
                      (run_.workers.size() == 1 ? " thread made, " : " threads made, ") +
                      std::to_string(run_.joins.size()) + " joined with a wait";
    if (run_.interrupted) {
      return capitalised(interruption(run_)) + " at " + ms(run_.end) +
             ", each thread as it was then; " + made + ".";
    }
    std::string how = capitalised(made);
    if (run_.refused) {
      how += "; clone3 refused " + run_.made_name(run_.refused->index) + " (" +
             run_.refused->error + ")";
    }
    if (run_.ended_by != 0 && run_.ended_by != run_.pid) {
      how += "; " + run_.thread_name(run_.ended_by) + " ended the process with exit_group";
    }
    return how + "; exit status " + std::to_string(run_.status) + " at " + ms(run_.end) + ".";
  }

  // The whole run, with its start zoomed above it where the start is short
  // beside the run; returns where the panels end.
  double draw_panels(double y) {
    const std::size_t lanes = lanes_.size() + rows_.size();
    const std::int64_t start_end = start_phase_end();
    const std::int64_t zoom_end =
        std::min(run_.end, start_end + std::max<std::int64_t>(start_end / 8, 200));
    const double lanes_at = run_.sched ? sched_lane_height : lane_height;
    if (zoom_end * 4 >= run_.end) {
      text(16, y, "Whole run, 0 to " + ms(run_.end), "heading");
      const Panel whole(Role::only, y + 10, 0, run_.end, lanes_at);
      draw_panel(whole, lanes);
      return whole.bottom(lanes) + 44;
    }
    text(16, y,
         "Start, 0 to " + ms(zoom_end) + " (zoomed " +
             num(static_cast<double>(run_.end) / static_cast<double>(zoom_end)) + "\u00d7): " +
             (demonstration_ ? "announcements, creations, greetings" : "creations, first lines"),
         "heading");
    const Panel start(Role::start, y + 10, 0, zoom_end, lanes_at);
    draw_panel(start, lanes);
    y = start.bottom(lanes) + 40;
    text(16, y,
         "Whole run, 0 to " + ms(run_.end) + ": " +
             (demonstration_ ? "counts, exits and joins" : "exits and joins") +
             " (the grey band is the start, zoomed above)",
         "heading");
    const Panel whole(Role::whole, y + 10, 0, run_.end, lanes_at);
    // The zoomed part, marked on the whole run and tied to the view above.
    const double right = whole.x(zoom_end);
    out_ << "<rect class=\"zoom\" x=\"" << num(plot_left) << "\" y=\"" << num(whole.bottom(0))
         << "\" width=\"" << num(std::max(right - plot_left, 2.0)) << "\" height=\""
         << num(whole.bottom(lanes) - whole.bottom(0)) << "\"/>\n";
    draw_panel(whole, lanes);
    return whole.bottom(lanes) + 44;
  }

  // The SVG element around what was drawn: its size, title, arrowheads
  // and style.
  [[nodiscard]] std::string document(const std::string &caption, double height) const {
    std::ostringstream svg;
    auto arrowhead = [&svg](const char *id, Term term) {
      svg << "<marker id=\"" << id
          << "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
             "markerHeight=\"7\" orient=\"auto\"><path d=\"M0 0 L10 5 L0 10 z\" fill=\""
          << word(term).colour << "\"/></marker>";
    };
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width) << "\" height=\""
        << num(height) << "\" viewBox=\"0 0 " << num(width) << " " << num(height)
        << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" font-size=\"12\">\n"
        << "<title>" << escape(caption) << "</title>\n<defs>";
    arrowhead("arrow-create", Term::create);
    svg << "\n";
    arrowhead("arrow-wake", Term::wake);
    if (run_.processes.size() > 1) {
      svg << "\n";
      arrowhead("arrow-fork", Term::fork);
    }
    if (!wakes_.empty()) {
      svg << "\n";
      arrowhead("arrow-woken", Term::woken);
    }
    svg << "</defs>\n"
        << "<style>\n"
        << ".title{font-size:17px;font-weight:bold}.heading{font-size:13px;font-weight:bold}"
        << ".note{font-size:12px;fill:#333}.label{font-size:12px}.small{font-size:10.5px;fill:#333}"
        << ".inbar{font-size:10.5px;fill:#fff}.onmark{font-size:10.5px;fill:#1a1a1a}"
        << ".axis{stroke:#888;stroke-width:1}"
        << ".grid{stroke:#e4e4e4;stroke-width:1}.life{stroke:" << word(Term::life).colour
        << ";stroke-width:1.5}"
        << ".zoom{fill:#f2f2f2;stroke:#999;stroke-dasharray:3 2}"
        << (run_.sched ? ".cpu{font-size:7px;fill:#fff}" : "") << "\n"
        << "</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << out_.str() << "</svg>\n";
    return svg.str();
  }

  // Where the start ends: the last creation, greeting, refusal or printed
  // line before the process's end. The start panel zooms into it.
  [[nodiscard]] std::int64_t start_phase_end() const {
    std::int64_t end = 0;
    for (const auto &w : run_.workers) end = std::max({end, w.created, w.greeted.value_or(0)});
    for (const auto &line : run_.lines) {
      if (line.at < run_.end) end = std::max(end, line.at);
    }
    if (run_.refused) end = std::max(end, run_.refused->at);
    return end;
  }

  void text(double x, double y, const std::string &what, const std::string &cls,
            const std::string &anchor = "start") {
    out_ << "<text class=\"" << cls << "\" x=\"" << num(x) << "\" y=\"" << num(y) << "\"";
    if (anchor != "start") out_ << " text-anchor=\"" << anchor << "\"";
    out_ << ">" << escape(what) << "</text>\n";
  }

  // A forked child's thread has a lane below the program's own.
  [[nodiscard]] std::size_t lane_of(long tid) const {
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if (rows_[k].heading == nullptr && rows_[k].tid == tid) return lanes_.size() + k;
    }
    return lanes_.of(tid);
  }

  // The number of each printed line, in the order written, as the list
  // shows; where the run wrote to standard error too, a line of it is a
  // square, and each names its stream.
  void line_mark(double x, double y, std::size_t number, const Line &line) {
    const bool streams = run_.wrote_errors();
    const std::string stream = streams ? " (fd " + std::to_string(line.fd) + ")" : "";
    out_ << "<g><title>"
         << escape(ms(line.at, 3) + "  " + run_.thread_name(line.tid) + stream + ": " + line.text)
         << made_by(line.from) << "</title>";
    if (line.fd == 2) {
      out_ << "<rect x=\"" << num(x - 7) << "\" y=\"" << num(y - 7)
           << "\" width=\"14\" height=\"14\" rx=\"3\" fill=\"" << word(Term::error_line).colour
           << "\"/>";
    } else {
      out_ << "<circle cx=\"" << num(x) << "\" cy=\"" << num(y) << "\" r=\"7.5\" fill=\""
           << word(Term::line).colour << "\"/>";
    }
    // Dark on the line's colours, where white would not read.
    out_ << "<text class=\"onmark\" x=\"" << num(x) << "\" y=\"" << num(y + 3.8)
         << "\" text-anchor=\"middle\">" << number << "</text></g>\n";
  }

  // A panel is drawn in layers, back to front: the frame (axis, labels),
  // each thread's life, the scheduler's states, the spans (counts, joins),
  // then arrows and marks.
  void draw_panel(const Panel &panel, std::size_t lanes) {
    const std::string clip = draw_frame(panel, lanes);
    out_ << "<g clip-path=\"url(#" << clip << ")\">\n";
    draw_lives(panel, lanes);
    draw_states(panel);
    draw_spans(panel);
    draw_waits(panel);
    draw_creations(panel);
    draw_exits(panel);
    draw_wakes(panel);
    draw_found_joins(panel);
    draw_forks(panel);
    draw_library_calls(panel);
    out_ << "</g>\n";
    draw_execs(panel);
    if (panel.shows_lines()) draw_line_marks(panel);
    draw_end(panel);
    draw_signal(panel);
  }

  // The clip, the axis with its ticks, the lanes' labels; returns the clip's id.
  std::string draw_frame(const Panel &panel, std::size_t lanes) {
    // What lies beyond the panel's time span is cut off at its edges.
    std::string clip = "clip" + std::to_string(++panels_);
    out_ << "<clipPath id=\"" << clip << "\"><rect x=\"" << num(plot_left - 10) << "\" y=\""
         << num(panel.bottom(0) - 14) << "\" width=\"" << num(plot_right - plot_left + 20)
         << "\" height=\"" << num(panel.bottom(lanes) - panel.bottom(0) + 14)
         << "\"/></clipPath>\n";
    // Axis with ticks in milliseconds, and faint grid lines.
    const double span = static_cast<double>(panel.to() - panel.from()) / 1000.0;
    const double step = tick_step(span);
    const double axis_y = panel.bottom(lanes) + 4;
    out_ << "<line class=\"axis\" x1=\"" << num(plot_left) << "\" y1=\"" << num(axis_y)
         << "\" x2=\"" << num(plot_right) << "\" y2=\"" << num(axis_y) << "\"/>\n";
    for (int tick = 0; static_cast<double>(tick) * step <= span * 1.0001; ++tick) {
      const double t = static_cast<double>(tick) * step;
      const double x = panel.x(static_cast<std::int64_t>(t * 1000.0) + panel.from());
      out_ << "<line class=\"grid\" x1=\"" << num(x) << "\" y1=\"" << num(panel.bottom(0))
           << "\" x2=\"" << num(x) << "\" y2=\"" << num(axis_y) << "\"/>\n";
      char label[32];
      std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", t);
      text(x, axis_y + 14, label, "small", "middle");
    }
    text(16, axis_y + 14, "ms since execve", "small");

    // Lanes: a label and the thread's life.
    for (std::size_t k = 0; k < lanes; ++k) {
      const double y = panel.lane(k);
      if (k >= lanes_.size()) {
        draw_process_label(panel, rows_[k - lanes_.size()], y);
        continue;
      }
      const auto &lane = lanes_[k];
      text(16, y + 4, lane.name, "label");
      // A group's name is its threads' range; its count, in the caption.
      if (!lane.group) {
        text(plot_left - 12, y + 4, "tid " + std::to_string(lane.tids.front()), "small", "end");
      }
    }
    return clip;
  }

  // Lives.
  void draw_lives(const Panel &panel, std::size_t lanes) {
    // Each thread's life: a thin line from its creation to its end.
    for (std::size_t k = 0; k < lanes; ++k) {
      const double y = panel.lane(k);
      if (k >= lanes_.size()) {
        draw_process_life(panel, rows_[k - lanes_.size()], y);
      } else if (lanes_[k].group) {
        draw_group_life(panel, lanes_[k], y);
      } else if (k == 0) {
        out_ << "<line class=\"life\" x1=\"" << num(panel.x(0)) << "\" y1=\"" << num(y)
             << "\" x2=\"" << num(panel.x(run_.end_of(run_.pid))) << "\" y2=\"" << num(y)
             << "\"/>\n";
      } else {
        const auto &w = *run_.worker(lanes_[k].tids.front());
        out_ << "<line class=\"life\" x1=\"" << num(panel.x(w.created)) << "\" y1=\"" << num(y)
             << "\" x2=\"" << num(panel.x(run_.end_of(w.tid))) << "\" y2=\"" << num(y) << "\"/>\n";
      }
    }
  }

  // A group's lane: how many of its threads were alive, a step for each
  // creation and end, as a grey area as high as the lane at the most.
  void draw_group_life(const Panel &panel, const Lane &lane, double y) {
    std::vector<std::pair<std::int64_t, int>> steps;  // (time, +1 made or -1 ended)
    steps.reserve(lane.tids.size() * 2);
    for (const long tid : lane.tids) {
      const auto &w = *run_.worker(tid);
      steps.emplace_back(w.created, 1);
      steps.emplace_back(std::max(w.exited.value_or(run_.end), w.created), -1);
    }
    std::sort(steps.begin(), steps.end());
    const double bottom = y + 7;
    const double full = 14 / static_cast<double>(lane.tids.size());
    int alive = 0;
    int most = 0;
    std::string path = "M" + num(panel.x(steps.front().first)) + " " + num(bottom);
    for (const auto &[at, step] : steps) {
      const double x = panel.x(at);
      path += " L" + num(x) + " " + num(bottom - full * alive);
      alive += step;
      most = std::max(most, alive);
      path += " L" + num(x) + " " + num(bottom - full * alive);
    }
    const auto &first = *run_.worker(lane.tids.front());
    const auto &last = *run_.worker(lane.tids.back());
    out_ << "<path d=\"" << path << " z\" fill=\"" << word(Term::life).colour << "\"><title>"
         << escape(lane.name) << ": " << lane.tids.size() << " threads, made from "
         << ms(first.created, 3) << " to " << ms(last.created, 3) << ", at most " << most
         << " alive at once</title></path>\n";
  }

  // A creation in a group's lane: a tick where it was made, and for the
  // group's first an arrow from its creator's lane, where that is another.
  void draw_group_creation(const Panel &panel, const Worker &w, double x) {
    const std::size_t lane = lane_of(w.tid);
    const double y = panel.lane(lane);
    const std::size_t creator = lane_of(run_.creator(w));
    if (lanes_[lane].tids.front() == w.tid && creator != lane) {
      creation_arrow(panel, w, x, creator, lane);
      return;
    }
    out_ << "<line x1=\"" << num(x) << "\" y1=\"" << num(y - 9) << "\" x2=\"" << num(x)
         << "\" y2=\"" << num(y - 3) << "\" stroke=\"" << word(Term::create).colour
         << "\" stroke-width=\"1.6\"><title>" << creation_title(w) << "</title></line>\n";
  }

  // An arrow from the creator's lane to the new thread's, at its clone3.
  void creation_arrow(const Panel &panel, const Worker &w, double x, std::size_t from,
                      std::size_t to) {
    const double y1 = panel.lane(from);
    const double y2 = panel.lane(to);
    const double down = y2 > y1 ? 1 : -1;
    out_ << "<line x1=\"" << num(x) << "\" y1=\"" << num(y1 + 3 * down) << "\" x2=\"" << num(x)
         << "\" y2=\"" << num(y2 - 8 * down) << "\" stroke=\"" << word(Term::create).colour
         << "\" stroke-width=\"1.6\" marker-end=\"url(#arrow-create)\"><title>" << creation_title(w)
         << "</title></line>\n";
  }

  // "clone3 makes thread 3 (tid 4242) at 1.234 ms", the creator named
  // where it is not the main thread: "thread 2's clone3 makes ...".
  [[nodiscard]] std::string creation_title(const Worker &w) const {
    const long creator = run_.creator(w);
    std::string title = creator != run_.pid ? escape(run_.thread_name(creator)) + "'s " : "";
    title += "clone3 makes " + run_.thread_name(w.tid) + " (tid " + std::to_string(w.tid) +
             ") at " + ms(w.created, 3) + made_by(w.created_from);
    return title;
  }

  // A thread's slices in the panel's range. Where the lanes are grouped, a
  // run of many threads whose main thread may switch tens of thousands of
  // times, slices together under a pixel are drawn as one, with how many it
  // holds.
  [[nodiscard]] std::vector<std::pair<Slice, std::size_t>> drawn_slices(
      const std::vector<Slice> &slices, const Panel &panel) const {
    std::vector<std::pair<Slice, std::size_t>> drawn;
    for (const auto &slice : slices) {
      if (slice.end < panel.from() || slice.start > panel.to()) continue;
      if (lanes_.any_group() && !drawn.empty() &&
          panel.x(slice.end) - panel.x(drawn.back().first.start) < 1) {
        drawn.back().first.end = slice.end;
        ++drawn.back().second;
        continue;
      }
      drawn.emplace_back(slice, 1);
    }
    return drawn;
  }

  // The scheduler's states, a band under each lane: when the thread ran
  // (and on which CPU), waited for a CPU, slept or was held by the tracer;
  // a tick where it moved to another CPU.
  void draw_states(const Panel &panel) {
    if (!run_.sched) return;
    for (const auto &[tid, thread] : run_.sched->threads) {
      if (lanes_.grouped(tid)) continue;
      const double y = panel.lane(lane_of(tid)) + 9;
      for (const auto &[slice, together] : drawn_slices(thread.slices, panel)) {
        const double x1 = panel.x(slice.start);
        const double x2 = panel.x(slice.end);
        const auto term = state_term(slice.state);
        const auto colour = word(term).colour;
        const auto [top, height] = band_of(slice.state, y);
        std::string what;
        switch (slice.state) {
          case State::running:
            what = label(term) + " on " + cpu_name(slice.cpu);
            break;
          case State::runnable:
            what = label(term) + ", " + sentence(term);
            break;
          case State::sleeping:
            what = label(term);
            break;
          case State::stopped:
            what = label(term) + " " + sentence(term);
            break;
        }
        if (together > 1) what = std::to_string(together) + " states, too short to draw apart here";
        out_ << "<rect x=\"" << num(x1) << "\" y=\"" << num(top) << "\" width=\""
             << num(std::max(x2 - x1, 0.4)) << "\" height=\"" << num(height) << "\" fill=\""
             << colour << "\"><title>" << escape(run_.thread_name(tid)) << ": " << what << ", "
             << ms(slice.start, 3) << " to " << ms(slice.end, 3) << "</title></rect>\n";
        if (slice.state == State::running && x2 - x1 > 16) {
          out_ << "<text class=\"cpu\" x=\"" << num((x1 + x2) / 2) << "\" y=\"" << num(y + 6)
               << "\" text-anchor=\"middle\">" << slice.cpu << "</text>\n";
        }
      }
      for (const auto &m : thread.migrations) {
        const double x = panel.x(m.at);
        out_ << "<line x1=\"" << num(x) << "\" y1=\"" << num(y - 2) << "\" x2=\"" << num(x)
             << "\" y2=\"" << num(y + 9) << "\" stroke=\"#000\" stroke-width=\"1\"><title>"
             << escape(run_.thread_name(tid)) << " moved from " << cpu_name(m.from) << " to "
             << cpu_name(m.to) << " at " << ms(m.at, 3) << "</title></line>\n";
      }
    }
  }

  // Spans: the counts and the joins' waits.
  void draw_spans(const Panel &panel) {
    // Counts: from the greeting to the thread's exit (or the process's end).
    for (std::size_t k = 0; k < run_.workers.size(); ++k) {
      const auto &w = run_.workers[k];
      if (!w.greeted || !demonstration_) continue;
      const std::int64_t until = run_.end_of(w.tid);
      const double x1 = panel.x(*w.greeted);
      const double x2 = panel.x(until);
      const double y = panel.lane(lane_of(w.tid));
      out_ << "<rect x=\"" << num(x1) << "\" y=\"" << num(y - 6) << "\" width=\""
           << num(std::max(x2 - x1, 1.0)) << "\" height=\"12\" fill=\"" << word(Term::count).colour
           << "\"><title>" << run_.thread_name(w.tid) << " counts for " << ms(until - *w.greeted)
           << "</title></rect>\n";
      if (panel.shows_span_labels() && x2 - x1 > 150) {
        text(x2 - 6, y + 4, "count " + ms(until - *w.greeted, 0), "inbar", "end");
      }
    }

    // Joins: the joiner asleep on a worker's tid word, in its lane.
    for (const auto &join : run_.joins) {
      const double y = panel.lane(lane_of(run_.joiner(join)));
      if (join.waited) {
        const double x1 = panel.x(join.start);
        const double x2 = panel.x(join.end);
        out_ << "<rect x=\"" << num(x1) << "\" y=\"" << num(y - 6) << "\" width=\""
             << num(std::max(x2 - x1, 1.0)) << "\" height=\"12\" fill=\"" << word(Term::wait).colour
             << "\" stroke=\"#fff\" stroke-width=\"1\"><title>" << join_name(run_, join)
             << ": futex wait on " << hex(join.address) << " for " << ms(join.end - join.start)
             << made_by(join.from) << "</title></rect>\n";
        if (panel.shows_span_labels() && x2 - x1 > 70) {
          text((x1 + x2) / 2, y - 10,
               demonstration_ ? "join " + std::to_string(join.index) + " waits"
                              : join_name(run_, join),
               "small", "middle");
        }
      }
    }
  }

  [[nodiscard]] bool in_lanes(long tid) const {
    return tid == run_.pid || run_.worker(tid) != nullptr;
  }

  // Every other wait of a thread in a call that blocks, on its lane: a
  // span from the call to its return (to the run's end where it never
  // returned), named by its call and object where the name fits above it.
  void draw_waits(const Panel &panel) {
    for (const auto k : blocks_) {
      const auto &block = run_.blocks[k];
      if (!in_lanes(block.tid) || block.end < panel.from() || block.start > panel.to()) continue;
      const double x1 = panel.x(block.start);
      const double x2 = panel.x(block.end);
      const double y = panel.lane(lane_of(block.tid));
      const auto name = wait_call(block);
      out_ << "<rect x=\"" << num(x1) << "\" y=\"" << num(y - 6) << "\" width=\""
           << num(std::max(x2 - x1, 1.0)) << "\" height=\"12\" fill=\""
           << colour(is_sleep(block) ? Term::sleep : Term::block)
           << "\" stroke=\"#fff\" stroke-width=\"1\"><title>" << escape(wait_title(k))
           << made_by(block.from) << "</title></rect>\n";
      // The small font is some 6 px a character: the call and its object
      // where they fit, else the call alone.
      for (const auto &shown : {name, block.call}) {
        if (!panel.shows_span_labels() || x2 - x1 <= 6.2 * static_cast<double>(shown.size())) {
          continue;
        }
        text((x1 + x2) / 2, y - 10, shown, "small", "middle");
        break;
      }
    }
  }

  // "worker 0: pthread_cond_wait(&gate) (futex) waits 1.234 ms from 5.678
  // ms, until main's pthread_cond_broadcast(&gate) woke it".
  [[nodiscard]] std::string wait_title(std::size_t k) const {
    const auto &block = run_.blocks[k];
    std::string title = run_.thread_name(block.tid);
    title += ": ";
    title += wait_call(block);
    if (!block.syscall.empty() && block.syscall != block.call) title += " (" + block.syscall + ")";
    title += is_sleep(block) ? " sleeps " : " waits ";
    title += ms(block.end - block.start, 3);
    title += " from ";
    title += ms(block.start, 3);
    title += ", ";
    title += ended_words(run_, k);
    return title;
  }

  // A wake: an arrow from the waker's lane at its call to the end of the
  // wait it ended.
  void draw_wakes(const Panel &panel) {
    if (!panel.shows_wakes()) return;
    for (const auto k : wakes_) {
      const auto &wake = run_.wakes[k];
      const auto &block = run_.blocks[wake.block];
      if (!in_lanes(wake.tid) || !in_lanes(block.tid) || wake.tid == block.tid) continue;
      const double from = panel.lane(lane_of(wake.tid));
      const double to = panel.lane(lane_of(block.tid));
      const double down = to > from ? 1 : -1;
      out_ << "<line x1=\"" << num(panel.x(wake.at)) << "\" y1=\"" << num(from + 6 * down)
           << "\" x2=\"" << num(panel.x(block.end)) << "\" y2=\"" << num(to - 7 * down)
           << "\" stroke=\"" << colour(Term::woken)
           << "\" stroke-width=\"1.4\" marker-end=\"url(#arrow-woken)\"><title>"
           << escape(run_.thread_name(wake.tid) + "'s " + wake_call(wake) + " at " +
                     ms(wake.at, 3) + " wakes " + run_.thread_name(block.tid) + "'s " +
                     wait_call(block) + scheduler_words(run_, wake))
           << made_by(wake.from) << "</title></line>\n";
    }
  }

  // Creations, and a refused one.
  void draw_creations(const Panel &panel) {
    // Creations: an arrow from the creator's lane to the new thread's.
    for (std::size_t k = 0; k < run_.workers.size(); ++k) {
      const auto &w = run_.workers[k];
      const double x = panel.x(w.created);
      if (lanes_.grouped(w.tid)) {
        draw_group_creation(panel, w, x);
        continue;
      }
      creation_arrow(panel, w, x, lane_of(run_.creator(w)), lane_of(w.tid));
    }
    if (run_.refused) {
      const double x = panel.x(run_.refused->at);
      const double y = panel.lane(0);
      out_ << "<g><title>clone3 for " << run_.made_name(run_.refused->index)
           << " refused: " << escape(run_.refused->error) << made_by(run_.refused->from)
           << "</title><path d=\"M" << num(x - 6) << " " << num(y - 6) << " L" << num(x + 6) << " "
           << num(y + 6) << " M" << num(x + 6) << " " << num(y - 6) << " L" << num(x - 6) << " "
           << num(y + 6) << "\" stroke=\"" << word(Term::refused).colour
           << "\" stroke-width=\"2.5\"/></g>\n";
      if (panel.shows_start_labels()) {
        text(x, y - 10, "refused: " + run_.refused->error, "small", "middle");
      }
    }
  }

  // Exits, and the wake-ups they cause.
  void draw_exits(const Panel &panel) {
    // The main thread's own exit, where it ended itself and the process
    // lived on.
    if (const auto *exit = run_.endings.exit_of(run_.pid)) {
      const double x = panel.x(exit->at);
      const double y = panel.lane(lane_of(run_.pid));
      out_ << "<rect x=\"" << num(x - 5) << "\" y=\"" << num(y - 5)
           << "\" width=\"10\" height=\"10\" fill=\"" << word(Term::exit).colour << "\"><title>"
           << "main: " << by_call(*exit) << "exit(" << exit->code.value_or(0) << ") at "
           << ms(exit->at, 3) << made_by(*run_.endings.exit_origin(run_.pid))
           << "</title></rect>\n";
    }
    // Exits, and the wake-up that each one causes in a join.
    for (std::size_t k = 0; k < run_.workers.size(); ++k) {
      const auto &w = run_.workers[k];
      if (!w.exited) continue;
      const double x = panel.x(*w.exited);
      const double y = panel.lane(lane_of(w.tid));
      out_ << "<rect x=\"" << num(x - 5) << "\" y=\"" << num(y - 5)
           << "\" width=\"10\" height=\"10\" fill=\"" << word(Term::exit).colour << "\"><title>"
           << run_.thread_name(w.tid) << ": " << by_call(run_.ending(w.tid)) << "exit("
           << w.exit_code.value_or(0) << ") at " << ms(*w.exited, 3) << made_by(w.exited_from)
           << "</title></rect>\n";
      for (const auto &join : run_.joins) {
        if (run_.woken_by(join) != &w || !panel.shows_wakes()) continue;
        const double to = panel.lane(lane_of(run_.joiner(join)));
        const double down = to > y ? 1 : -1;
        out_ << "<line x1=\"" << num(x) << "\" y1=\"" << num(y + 6 * down) << "\" x2=\""
             << num(panel.x(join.end)) << "\" y2=\"" << num(to - 7 * down) << "\" stroke=\""
             << word(Term::wake).colour
             << "\" stroke-width=\"1.4\" marker-end=\"url(#arrow-wake)\"><title>the kernel clears "
             << run_.thread_name(w.tid) << "'s tid word and wakes the join</title></line>\n";
      }
    }
  }

  // The thread library's calls that uprobes saw, from the program's lines:
  // a small tick above the lane where each was entered.
  void draw_library_calls(const Panel &panel) {
    for (const auto &call : run_.library_calls) {
      if (!drawn(call)) continue;
      const double x = panel.x(call.entered);
      const double y = panel.lane(lane_of(call.tid)) - 7;
      out_ << "<path d=\"M" << num(x - 3) << " " << num(y - 5) << " L" << num(x + 3) << " "
           << num(y - 5) << " L" << num(x) << " " << num(y) << " z\" fill=\"" << probed_call.colour
           << "\"><title>"
           << escape(ms(call.entered, 3) + "  " + run_.thread_name(call.tid) + ": " +
                     library_call_text(call) + " (seen by a uprobe)")
           << made_by(call.from) << "</title></path>\n";
    }
  }

  // Joins that made no wait.
  void draw_found_joins(const Panel &panel) {
    // Joins that found their worker already ended: no wait at all. They
    // follow one another within microseconds, so they are drawn side by
    // side, the last at the moment the main thread moved on.
    std::vector<const Join *> found;
    for (const auto &join : run_.joins) {
      if (!join.waited && panel.shows_found_joins()) found.push_back(&join);
    }
    for (std::size_t n = 0; n < found.size(); ++n) {
      const auto &join = *found[n];
      double x = panel.x(join.start) - 8;
      for (std::size_t later = n + 1; later < found.size(); ++later) {
        if (found[later]->start - join.start < (panel.to() - panel.from()) / 40) x -= 16;
      }
      const double y = panel.lane(lane_of(run_.joiner(join)));
      out_ << "<g><title>" << join_name(run_, join) << ": " << word(Term::found).label << ", "
           << word(Term::found).sentence << "</title><path d=\"M" << num(x) << " " << num(y - 7)
           << " L" << num(x + 7) << " " << num(y) << " L" << num(x) << " " << num(y + 7) << " L"
           << num(x - 7) << " " << num(y) << " z\" fill=\"#fff\" stroke=\""
           << word(Term::found).colour << "\" stroke-width=\"2\"/></g>\n";
      text(x, y - 10, std::to_string(join.index), "small", "middle");
    }
  }

  // Printed lines, numbered in the order written.
  void draw_line_marks(const Panel &panel) {
    // Printed lines, numbered in the order they were written.
    for (std::size_t k = 0; k < run_.lines.size(); ++k) {
      const auto &line = run_.lines[k];
      line_mark(panel.x(line.at), panel.lane(lane_of(line.tid)), k + 1, line);
    }
  }

  // The process's end.
  void draw_end(const Panel &panel) {
    // The process's end, in the lane of the thread that ended it.
    if (panel.shows_end(run_.end)) {
      const double x = panel.x(run_.end);
      const double y = panel.lane(lane_of(run_.ended_by));
      const std::string what =
          run_.interrupted ? interruption(run_) : "exit_group(" + std::to_string(run_.status) + ")";
      out_ << "<rect x=\"" << num(x - 2) << "\" y=\"" << num(y - 10)
           << "\" width=\"4\" height=\"20\" "
           << "fill=\"" << colour(run_.interrupted ? Term::interrupted : Term::end) << "\"><title>"
           << what << made_by(run_.ended_from) << "</title></rect>\n";
      // A fatal signal's mark in the panel, in the lane of the thread it
      // hit, already says it.
      const auto *signal = own_signal(run_);
      const bool said = signal != nullptr && signal->tid != 0 && signal->at >= panel.from() &&
                        signal->at <= panel.to() &&
                        what == label(Term::killed) + " " + signal->name;
      if (!said) label_beside(x + 6, y + 4, what);
    }
  }

  // A mark's label, after it; where that would run past the picture's
  // right edge (at the small labels' 10.5 px, some 6 px a character),
  // before it instead.
  void label_beside(double x, double y, const std::string &what) {
    constexpr double per_character = 6;
    if (x + per_character * static_cast<double>(what.size()) <= width - 4) {
      text(x, y, what, "small");
    } else {
      text(x - 14, y, what, "small", "end");
    }
  }

  // The signal of the program's own that ended it, in the lane of the
  // thread it hit, where it arrived.
  void draw_signal(const Panel &panel) {
    const auto *signal = own_signal(run_);
    if (signal == nullptr || signal->tid == 0 || signal->at < panel.from() ||
        signal->at > panel.to()) {
      return;
    }
    const double x = panel.x(signal->at);
    const double y = panel.lane(lane_of(signal->tid));
    out_ << "<path d=\"M" << num(x - 6) << " " << num(y - 6) << " L" << num(x + 6) << " "
         << num(y + 6) << " M" << num(x + 6) << " " << num(y - 6) << " L" << num(x - 6) << " "
         << num(y + 6) << "\" stroke=\"" << colour(Term::killed) << "\" stroke-width=\"3\"><title>"
         << escape(killing(run_, *signal)) << ", at " << ms(signal->at, 3) << "</title></path>\n";
    label_beside(x + 8, y - 8, label(Term::killed) + " " + signal->name);
  }

  double draw_lines(double y) {
    text(16, y,
         run_.wrote_errors()
             ? "Lines written to standard output (fd 1) and standard error (fd 2), "
               "in the order written (numbers as in the marks above)"
             : "Printed lines, in the order written (numbers as in the marks above)",
         "heading");
    y += 20;
    const std::size_t rows = (run_.lines.size() + 1) / 2;
    for (std::size_t k = 0; k < run_.lines.size(); ++k) {
      const auto &line = run_.lines[k];
      const double x = k < rows ? 24 : 24 + width / 2;
      const double row_y = y + 20 * static_cast<double>(k < rows ? k : k - rows);
      line_mark(x, row_y - 4, k + 1, line);
      text(x + 14, row_y,
           ms(line.at, 2) + "  " + run_.thread_name(line.tid) + (line.fd == 2 ? ", fd 2:" : ":"),
           "small");
      text(x + 136, row_y, line.text, "label");
    }
    return y + 20 * static_cast<double>(rows);
  }

  // The legend: a row of what every run has, a row of what this one may
  // have (a found join, the process's end, a refusal), and the scheduler's
  // states where they were recorded. Each entry is drawn by the shape it
  // has above, in its vocabulary colour, with its vocabulary label.
  double draw_legend(double y) {
    text(16, y, "Legend", "heading");
    y += 18;
    double x = 16;
    auto item = [&](const std::string &shape, const std::string &what, double space) {
      out_ << shape;
      text(x + 26, y + 4, what, "small");
      x += space;
    };
    auto at = [&](double dx) { return num(x + dx); };
    auto fill = [](Term term) { return " fill=\"" + colour(term) + "\""; };
    const auto said = [this](Term term) { return std::string(word(term, demonstration_).label); };
    if (demonstration_) {
      item("<rect x=\"" + at(0) + "\" y=\"" + num(y - 5) + "\" width=\"20\" height=\"10\"" +
               fill(Term::count) + "/>\n",
           label(Term::count), 80);
    }
    item("<rect x=\"" + at(0) + "\" y=\"" + num(y - 5) + "\" width=\"20\" height=\"10\"" +
             fill(Term::wait) + "/>\n",
         said(Term::wait), demonstration_ ? 150 : 200);
    item("<line x1=\"" + at(10) + "\" y1=\"" + num(y - 8) + "\" x2=\"" + at(10) + "\" y2=\"" +
             num(y + 6) + "\" stroke=\"" + colour(Term::create) +
             "\" stroke-width=\"1.6\" marker-end=\"url(#arrow-create)\"/>\n",
         label(Term::create), 125);
    item("<circle cx=\"" + at(10) + "\" cy=\"" + num(y) + "\" r=\"6\"" + fill(Term::line) + "/>\n",
         label(Term::line), 110);
    item("<rect x=\"" + at(5) + "\" y=\"" + num(y - 5) + "\" width=\"10\" height=\"10\"" +
             fill(Term::exit) + "/>\n",
         said(Term::exit), demonstration_ ? 150 : 120);
    item("<line x1=\"" + at(0) + "\" y1=\"" + num(y + 5) + "\" x2=\"" + at(20) + "\" y2=\"" +
             num(y - 5) + "\" stroke=\"" + colour(Term::wake) +
             "\" stroke-width=\"1.4\" marker-end=\"url(#arrow-wake)\"/>\n",
         label(Term::wake), 150);
    y += 22;
    x = 16;
    if (demonstration_) {
      item("<path d=\"M" + at(10) + " " + num(y - 7) + " L" + at(17) + " " + num(y) + " L" +
               at(10) + " " + num(y + 7) + " L" + at(3) + " " + num(y) +
               " z\" fill=\"#fff\" stroke=\"" + colour(Term::found) + "\" stroke-width=\"2\"/>\n",
           "join found its worker " + label(Term::found) + ": no wait", 320);
    }
    const Term end = killed(run_) ? Term::killed : run_.interrupted ? Term::interrupted : Term::end;
    item("<rect x=\"" + at(8) + "\" y=\"" + num(y - 9) + "\" width=\"4\" height=\"18\"" +
             fill(end) + "/>\n",
         end == Term::killed        ? interruption(run_)
         : end == Term::interrupted ? label(end) + ": " + sentence(end)
                                    : "exit_group: " + label(end),
         230);
    if (run_.refused) {
      item("<path d=\"M" + at(4) + " " + num(y - 6) + " L" + at(16) + " " + num(y + 6) + " M" +
               at(16) + " " + num(y - 6) + " L" + at(4) + " " + num(y + 6) + "\" stroke=\"" +
               colour(Term::refused) + "\" stroke-width=\"2.5\"/>\n",
           label(Term::refused), 130);
    }
    item("<line class=\"life\" x1=\"" + at(0) + "\" y1=\"" + num(y) + "\" x2=\"" + at(20) +
             "\" y2=\"" + num(y) + "\"/>\n",
         label(Term::life), 100);
    const bool execed = std::any_of(run_.processes.begin(), run_.processes.end(),
                                    [](const Process &p) { return !p.execs.empty(); });
    if (run_.processes.size() > 1 || execed) {
      y += 22;  // a row of the run's processes
      x = 16;
    }
    if (run_.processes.size() > 1) {
      item("<line x1=\"" + at(10) + "\" y1=\"" + num(y - 8) + "\" x2=\"" + at(10) + "\" y2=\"" +
               num(y + 6) + "\" stroke=\"" + colour(Term::fork) +
               "\" stroke-width=\"1.6\" marker-end=\"url(#arrow-fork)\"/>\n",
           label(Term::fork), 170);
    }
    if (execed) {
      item("<path d=\"M" + at(10) + " " + num(y - 8) + " L" + at(16) + " " + num(y) + " L" +
               at(10) + " " + num(y + 8) + " L" + at(4) + " " + num(y) + " z\"" + fill(Term::exec) +
               "/>\n",
           label(Term::exec), 200);
    }
    if (run_.wrote_errors()) {
      item("<rect x=\"" + at(4) + "\" y=\"" + num(y - 6) +
               "\" width=\"12\" height=\"12\" rx=\"3\"" + fill(Term::error_line) + "/>\n",
           label(Term::error_line) + " (fd 2)", 170);
    }
    if (!blocks_.empty()) y = draw_wait_legend(y + 22);
    if (std::any_of(run_.library_calls.begin(), run_.library_calls.end(), drawn)) {
      item("<path d=\"M" + at(7) + " " + num(y - 5) + " L" + at(13) + " " + num(y - 5) + " L" +
               at(10) + " " + num(y) + " z\" fill=\"" + std::string(probed_call.colour) + "\"/>\n",
           std::string(probed_call.label), 200);
    }
    if (run_.sched) y = draw_state_legend(y + 22);
    return y + 14;
  }

  // What the other waits are drawn as, where the run has them.
  double draw_wait_legend(double y) {
    double x = 16;
    auto item = [&](const std::string &shape, const std::string &what, double space) {
      out_ << shape;
      text(x + 26, y + 4, what, "small");
      x += space;
    };
    auto span = [&](Term term) {
      return "<rect x=\"" + num(x) + "\" y=\"" + num(y - 5) +
             "\" width=\"20\" height=\"10\" fill=\"" + colour(term) + "\"/>\n";
    };
    const auto sleeps = std::count_if(blocks_.begin(), blocks_.end(),
                                      [&](std::size_t k) { return is_sleep(run_.blocks[k]); });
    if (static_cast<std::size_t>(sleeps) < blocks_.size()) {
      item(span(Term::block), label(Term::block) + " (its call and object above it)", 260);
    }
    if (sleeps > 0) item(span(Term::sleep), label(Term::sleep), 90);
    if (!wakes_.empty()) {
      item("<line x1=\"" + num(x) + "\" y1=\"" + num(y + 5) + "\" x2=\"" + num(x + 20) +
               "\" y2=\"" + num(y - 5) + "\" stroke=\"" + colour(Term::woken) +
               "\" stroke-width=\"1.4\" marker-end=\"url(#arrow-woken)\"/>\n",
           label(Term::woken) + ": from its call to the wait's end", 300);
    }
    return y;
  }

  double draw_state_legend(double y) {
    double x = 16;
    auto item = [&](const std::string &shape, const std::string &what, double space) {
      out_ << shape;
      text(x + 26, y + 4, what, "small");
      x += space;
    };
    auto band = [&](State state) {
      const auto [top, height] = band_of(state, y - 4);
      return "<rect x=\"" + num(x) + "\" y=\"" + num(top) + "\" width=\"20\" height=\"" +
             num(height) + "\" fill=\"" + colour(state_term(state)) + "\"/>\n";
    };
    item(band(State::running) + "<text class=\"cpu\" x=\"" + num(x + 10) + "\" y=\"" + num(y + 2) +
             "\" text-anchor=\"middle\">3</text>\n",
         label(Term::running) + " (on " + cpu_name(3) + ")", 140);
    item(band(State::runnable), label(Term::runnable) + ": " + sentence(Term::runnable), 200);
    item(band(State::sleeping), std::string(word(Term::sleeping, demonstration_).label), 80);
    item(band(State::stopped), label(Term::held), 130);
    item("<line x1=\"" + num(x + 10) + "\" y1=\"" + num(y - 6) + "\" x2=\"" + num(x + 10) +
             "\" y2=\"" + num(y + 5) + "\" stroke=\"" + colour(Term::migration) +
             "\" stroke-width=\"1\"/>\n",
         label(Term::migration), 150);
    return y;
  }

  // A lane below the program's own: a forked child's heading, or one of its
  // threads.
  struct Row {
    const Process *heading = nullptr;
    long tid = 0;
    const Process *of = nullptr;
  };

  // The children's lanes, each process under a heading of its own.
  static std::vector<Row> process_rows(const Run &run) {
    std::vector<Row> rows;
    for (std::size_t k = 1; k < run.processes.size(); ++k) {
      const auto &process = run.processes[k];
      rows.push_back({&process, 0, &process});
      for (const auto &thread : process.threads) rows.push_back({nullptr, thread.tid, &process});
    }
    return rows;
  }

  // ", and 1 child process", where the program forked.
  [[nodiscard]] std::string children_said() const {
    const auto children = run_.processes.empty() ? 0 : run_.processes.size() - 1;
    if (children == 0) return {};
    return ", and " + std::to_string(children) +
           (children == 1 ? " child process" : " child processes");
  }

  // A child's heading (its name, program and end) above a rule, or a
  // thread's name and tid.
  void draw_process_label(const Panel &panel, const Row &row, double y) {
    if (row.heading == nullptr) {
      text(28, y + 4, run_.thread_name(row.tid), "label");
      text(plot_left - 12, y + 4, "tid " + std::to_string(row.tid), "small", "end");
      return;
    }
    const auto &process = *row.heading;
    const auto where = place(process.forked_from);
    out_ << "<line x1=\"16\" y1=\"" << num(y - 6) << "\" x2=\"" << num(plot_right) << "\" y2=\""
         << num(y - 6) << "\" stroke=\"#999\" stroke-dasharray=\"4 3\"/>\n";
    if (!panel.shows_start_labels() && panel.shows_span_labels()) return;
    text(16, y + 8,
         capitalised(run_.process_name(process)) + " (" + process.image() + "), forked by " +
             run_.thread_name(process.forked_by) + (where.empty() ? "" : " at " + where) + ": " +
             (process.ended.empty() ? "still running" : process.ended) + " at " + ms(process.end),
         "heading");
  }

  // A child's thread alive, from its fork or creation to its end.
  void draw_process_life(const Panel &panel, const Row &row, double y) {
    if (row.heading != nullptr) return;
    const auto &threads = row.of->threads;
    const auto thread = std::find_if(threads.begin(), threads.end(),
                                     [&row](const ProcessThread &t) { return t.tid == row.tid; });
    const auto until = std::min(thread->exited.value_or(row.of->end), row.of->end);
    out_ << "<line class=\"life\" x1=\"" << num(panel.x(thread->created)) << "\" y1=\"" << num(y)
         << "\" x2=\"" << num(panel.x(until)) << "\" y2=\"" << num(y) << "\"/>\n";
  }

  // Each fork: an arrow from the parent's call to the child's lane, and the
  // child's end in the lane of the thread that ended it.
  void draw_forks(const Panel &panel) {
    for (std::size_t k = 1; k < run_.processes.size(); ++k) {
      const auto &process = run_.processes[k];
      const double x = panel.x(process.forked);
      const double from = panel.lane(lane_of(process.forked_by));
      const double to = panel.lane(lane_of(process.pid));
      out_ << "<line x1=\"" << num(x) << "\" y1=\"" << num(from + (to > from ? 3 : -3))
           << "\" x2=\"" << num(x) << "\" y2=\"" << num(to + (to > from ? -8 : 8)) << "\" stroke=\""
           << colour(Term::fork)
           << "\" stroke-width=\"1.6\" marker-end=\"url(#arrow-fork)\"><title>"
           << escape(process.call + " makes " + run_.process_name(process) + " (pid " +
                     std::to_string(process.pid) + ") at " + ms(process.forked, 3))
           << made_by(process.forked_from) << "</title></line>\n";
      if (process.ended.empty() || !panel.shows_end(process.end)) continue;
      const double end = panel.x(process.end);
      const double y = panel.lane(lane_of(process.ended_by != 0 ? process.ended_by : process.pid));
      const std::string what = process.ended_by != 0
                                   ? "exit_group(" + std::to_string(process.status) + ")"
                                   : process.ended;
      out_ << "<rect x=\"" << num(end - 2) << "\" y=\"" << num(y - 10)
           << "\" width=\"4\" height=\"20\" fill=\"" << colour(Term::end) << "\"><title>"
           << escape(run_.process_name(process) + ": " + what + ", " + process.ended + " at " +
                     ms(process.end, 3))
           << made_by(process.ended_from) << "</title></rect>\n";
      label_beside(end + 6, y + 4, what);
    }
  }

  // Each exec after the program's own: a mark on the caller's lane, where
  // the process's program changes.
  void draw_execs(const Panel &panel) {
    for (const auto &process : run_.processes) {
      for (const auto &exec : process.execs) {
        if (exec.at < panel.from() || exec.at > panel.to()) continue;
        const double x = panel.x(exec.at);
        const double y = panel.lane(lane_of(exec.tid));
        const std::string what = "execve(" + exec.path + ")";
        out_ << "<g><title>"
             << escape(run_.thread_name(exec.tid) + ": " + what + " at " + ms(exec.at, 3) + ", " +
                       sentence(Term::exec))
             << made_by(exec.from) << "</title><path d=\"M" << num(x) << " " << num(y - 9) << " L"
             << num(x + 6) << " " << num(y) << " L" << num(x) << " " << num(y + 9) << " L"
             << num(x - 6) << " " << num(y) << " z\" fill=\"" << colour(Term::exec) << "\"/></g>\n";
        if (panel.shows_start_labels()) text(x + 9, y + 4, what, "small");
      }
    }
  }

  const Run &run_;
  Lanes lanes_;
  bool demonstration_;
  std::vector<std::size_t> blocks_;  // the waits drawn as waits: all but the joins
  std::vector<std::size_t> wakes_;
  std::ostringstream out_;
  int panels_ = 0;
  std::vector<Row> rows_;
};

}  // namespace

std::string svg(const Run &run) { return Picture(run).draw(); }

}  // namespace timeline
