// SPDX-License-Identifier: MIT
// multiexample-timeline: runs multiexample under `strace -f -ttt -T -k` with
// its standard output on a pseudo-terminal (so that each line is a write of
// its own, with a time, and each call has its stack) and draws the run: an
// SVG picture, Chrome Trace Event JSON for Perfetto UI and Chrome DevTools,
// a page that ties each event to its source line, and a summary on the
// terminal; where the scheduler can be recorded (the tracing file system, or
// perf), with its view of the same run.
//
// Each step is a stage of its own folder, in the order the data flows:
// cli/ parses, record/ runs and records, read/ reads the traces, resolve/
// turns frames into source lines, model/ builds the run, views/ draws and
// writes it.
#include <iostream>
#include <string>

#include "cli/options.hpp"
#include "errors.hpp"
#include "model/run.hpp"
#include "read/traces.hpp"
#include "record/record.hpp"
#include "record/request.hpp"
#include "resolve/callers.hpp"
#include "resolve/frames.hpp"
#include "resolve/objects.hpp"
#include "resolve/stacks.hpp"
#include "views/page/sources.hpp"
#include "views/views.hpp"
#include "views/write.hpp"

namespace {

// The objects of the thread library's calls the probes saw, which the
// program's variables may name.
std::vector<std::uint64_t> probed_objects(const reading::Traces &traces) {
  std::vector<std::uint64_t> objects;
  if (!traces.sched) return objects;
  for (const auto &e : *traces.sched) {
    if (e.kind == perf::Kind::call && e.object != 0) objects.push_back(e.object);
  }
  return objects;
}

// A run recorded now, or the saved traces of one.
reading::Traces record_or_read(const cli::Arguments &args, const std::string &program) {
  if (!args.trace.empty()) {
    return reading::saved(args.trace, args.sched, !args.save_trace.empty());
  }
  record::catch_signals();
  auto request = record::request_for(args, program);
  return reading::recorded(record::record(request), program, args.save_sched);
}

int run(int argc, char **argv) {
  const auto args = cli::parse_arguments(argc, argv);
  if (args.help) {
    std::cout << cli::usage;
    return 0;
  }
  // A program that cannot run or a file that cannot be written costs no run.
  const auto program = args.trace.empty() ? cli::program(args) : std::string();
  views::check_outputs(cli::outputs(args));
  auto traces = record_or_read(args, program);

  // Source paths are shown relative to where the tool runs (the project's
  // top, in its documents), or to --source-dir for a recorded trace.
  const std::string top = resolve::current_directory();
  const std::string sources_at = args.source_dir.empty() ? top : args.source_dir;
  resolve::stacks(traces.trace, sources_at, args.trace.empty());
  // The probed calls' lines, which --save-sched keeps with them.
  resolve::callers(traces, top);
  for (auto &[path, text] : traces.kept) {
    if (args.trace.empty() && path == args.save_sched && traces.sched) {
      text = reading::sched_text(*traces.sched);
    }
  }
  // The program's variables name what its threads waited on, and the
  // locals of the frames the probes saw what lay on a stack; a saved
  // trace keeps the variables it needs.
  auto layout = objects::layout(traces.trace);
  if (traces.sched) objects::add_frames(layout, traces.trace, *traces.sched);
  if (!args.save_trace.empty()) {
    traces.kept.insert(
        traces.kept.begin(),
        {args.save_trace,
         resolve::saved_trace(traces.raw_trace, traces.trace, top,
                              objects::saved(layout, traces.trace, probed_objects(traces)))});
  }
  const auto drawn = timeline::build_run(traces, &layout);

  auto files = traces.kept;
  files.insert(files.end(), {{args.output + ".svg", timeline::svg(drawn)},
                             {args.output + ".json", timeline::chrome_json(drawn)},
                             {args.output + ".html",
                              timeline::page(drawn, timeline::sources_of(drawn, sources_at))}});
  views::write_outputs(files);
  std::cout << timeline::summary(drawn) << "picture: " << args.output << ".svg\n"
            << "trace events (Perfetto UI, Chrome DevTools): " << args.output << ".json\n"
            << "the run line by line (open it in a browser): " << args.output << ".html\n";
  // Interrupted, it ends as a program ended by the signal does.
  return record::signal_taken() != 0 ? 128 + record::signal_taken() : 0;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  try {
    status = run(argc, argv);
  } catch (const record::Quit &quit) {
    return 128 + quit.signal;  // what the tool started is ended, its scratch files removed
  } catch (const cli::UsageError &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n" << cli::usage;
    return 2;
  } catch (const std::exception &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n";
    return 1;
  }
  if (!views::stdout_written() && status == 0) status = 1;
  return status;
}
