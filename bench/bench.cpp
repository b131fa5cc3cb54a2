// SPDX-License-Identifier: MIT
// Runs several programs in turn, round after round, and reports the median
// and spread of each one's wall time, CPU time and peak resident memory, as
// the kernel gives them to wait4, with the ratios that say how close the
// demo comes to the floor. Alternating the programs within each round lets
// the machine's noise fall on all of them alike.
//
//   multiexample_bench [--rounds N] [--warmup N] demo=PATH floor=PATH
//                      common=PATH plain-c=PATH [strace=COMMAND] [timeline=COMMAND]
//                      [uprobes=COMMAND]
//
// A COMMAND is a path and its arguments joined by '|': strace -f of the
// demo, and the timeline tool drawing a run of it (without uprobes, and
// with them), whose cost is set against the demo untraced and against
// strace alone.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

struct Sample {
  double wall;     // seconds
  double cpu;      // user + system seconds, all threads
  double rss_kib;  // peak resident set
};

double seconds(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `copies` instances of the program at once and waits for all of them:
// the wall time until the last ends, the CPU time of all, the largest peak.
Sample measure(const std::string &command, int copies = 1) {
  std::vector<std::string> words;
  for (std::size_t begin = 0; begin <= command.size();) {
    const auto end = std::min(command.find('|', begin), command.size());
    words.push_back(command.substr(begin, end - begin));
    begin = end + 1;
  }
  std::vector<char *> argv;
  for (auto &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string &path = words.front();
  const double start = now();
  std::vector<pid_t> pids;
  for (int k = 0; k < copies; ++k) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  Sample sample{0, 0, 0};
  for (const pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s did not exit with status 0\n", path.c_str());
      std::exit(1);
    }
    sample.cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    sample.rss_kib = std::max(sample.rss_kib, static_cast<double>(usage.ru_maxrss));
  }
  sample.wall = now() - start;
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Half the distance between the quartiles, as a share of the median.
double spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  };
  const double mid = median(values);
  return mid > 0 ? (at(0.75) - at(0.25)) / 2 / mid : 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: multiexample_bench [--rounds N] [--warmup N] demo=PATH floor=PATH "
               "common=PATH plain-c=PATH\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char *argv[]) {
  int rounds = 11;
  int warmup = 2;
  std::vector<std::pair<std::string, std::string>> programs;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if ((arg == "--rounds" || arg == "--warmup") && k + 1 < argc) {
      (arg == "--rounds" ? rounds : warmup) = std::atoi(argv[++k]);
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      programs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else {
      usage();
    }
  }
  std::map<std::string, std::vector<Sample>> samples;
  for (const auto &[name, path] : programs) samples[name];
  for (const char *needed : {"demo", "floor", "common", "plain-c"}) {
    if (samples.count(needed) == 0 || rounds < 1) usage();
  }

  // The cores this process may run on (its CPU affinity, as nproc counts
  // them), which under taskset or a container's cpuset are fewer than the
  // machine has online.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "cores this process may run on: %ld (%ld online); %d rounds after %d warm-up rounds\n\n",
      cores, sysconf(_SC_NPROCESSORS_ONLN), rounds, warmup);
  // Besides the floor itself: four floors at once, as separate processes.
  // That is what this machine can do with four counts in parallel, and
  // shows how much of any gap to the floor is the hardware's, not the demo's.
  std::string floor_path;
  for (const auto &[name, path] : programs) {
    if (name == "floor") floor_path = path;
  }
  programs.emplace_back("floor-x4", floor_path);
  for (int round = -warmup; round < rounds; ++round) {
    for (const auto &[name, path] : programs) {
      const Sample sample = measure(path, name == "floor-x4" ? 4 : 1);
      if (round >= 0) samples[name].push_back(sample);
    }
  }

  std::map<std::string, Sample> mid;
  std::map<std::string, double> least_rss;
  std::printf("%-8s %12s %12s %19s\n", "program", "wall s", "CPU s", "peak RSS KiB (min)");
  for (const auto &[name, path] : programs) {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> rss;
    for (const auto &s : samples[name]) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
      rss.push_back(s.rss_kib);
    }
    mid[name] = {median(wall), median(cpu), median(rss)};
    least_rss[name] = *std::min_element(rss.begin(), rss.end());
    std::printf("%-8s %6.3f ±%4.1f%% %6.3f ±%4.1f%% %5.0f ±%3.1f%% (%4.0f)\n", name.c_str(),
                mid[name].wall, 100 * spread(wall), mid[name].cpu, 100 * spread(cpu),
                mid[name].rss_kib, 100 * spread(rss), least_rss[name]);
  }

  // The targets are set against what this machine gives four counts at
  // once, measured in the same rounds: four floor loops in separate
  // processes. A single floor alone runs at a clock that four busy cores do
  // not get, so the ratios to it are shown for information only.
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  const double limit = 1.05;
  const double wall_limit = mid["demo"].wall / mid["floor-x4"].wall;
  const double cpu_limit = mid["demo"].cpu / mid["floor-x4"].cpu;
  std::printf("\n%-44s %7s %8s\n", "against the machine's limit (medians)", "value", "target");
  std::printf("%-44s %7.3f %8s  %s\n", "demo / floor-x4, wall", wall_limit, "<= 1.05",
              verdict(wall_limit <= limit));
  std::printf("%-44s %7.3f %8s  %s\n", "demo / floor-x4, CPU", cpu_limit, "<= 1.05",
              verdict(cpu_limit <= limit));
  // Peak RSS moves by several pages from run to run with address-space
  // layout randomisation alone, so the least seen of each is compared, with
  // a margin of 16 pages.
  const double page_kib = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  const double rss_margin = 16 * page_kib;
  std::printf(
      "%-44s %7.0f %8s  %s\n", "least peak RSS KiB: demo, vs plain C + 16 pages", least_rss["demo"],
      ("<= " + std::to_string(static_cast<long>(least_rss["plain-c"] + rss_margin))).c_str(),
      verdict(least_rss["demo"] <= least_rss["plain-c"] + rss_margin));

  std::printf("\nfor information:\n");
  std::printf("%-44s %7.3f\n", "demo / plain-c, wall", mid["demo"].wall / mid["plain-c"].wall);
  std::printf("%-44s %7.3f\n", "demo / plain-c, CPU", mid["demo"].cpu / mid["plain-c"].cpu);
  std::printf("%-44s %7.3f\n", "demo / floor, wall (one floor alone)",
              mid["demo"].wall / mid["floor"].wall);
  std::printf("%-44s %7.3f\n", "demo / (4 x floor), CPU", mid["demo"].cpu / (4 * mid["floor"].cpu));
  std::printf("%-44s %7.3f\n", "demo / common, wall (a volatile counter)",
              mid["demo"].wall / mid["common"].wall);

  // What it costs to watch a run: the timeline tool (strace, and the
  // scheduler's tracepoints where they may be recorded) against the run
  // untraced and against strace -f alone.
  if (samples.count("timeline") != 0 && samples.count("strace") != 0) {
    const double tool_wall = mid["timeline"].wall / mid["demo"].wall;
    std::printf("\n%-44s %7s %8s\n", "the cost of a drawn run (medians)", "value", "target");
    std::printf("%-44s %7.3f %8s  %s\n", "timeline / demo, wall", tool_wall, "<= 1.5",
                verdict(tool_wall <= 1.5));
    std::printf("%-44s %7.3f\n", "timeline / strace -f, wall",
                mid["timeline"].wall / mid["strace"].wall);
    std::printf("%-44s %7.3f\n", "strace -f / demo, wall", mid["strace"].wall / mid["demo"].wall);
    std::printf("%-44s %7.3f\n", "timeline / demo, CPU", mid["timeline"].cpu / mid["demo"].cpu);
    std::printf("%-44s %7.3f\n", "timeline / strace -f, CPU",
                mid["timeline"].cpu / mid["strace"].cpu);
    // With uprobes on the thread library (as root; elsewhere the tool
    // draws the run without them, and this is the same run again).
    if (samples.count("uprobes") != 0) {
      const double probed_wall = mid["uprobes"].wall / mid["demo"].wall;
      std::printf("%-44s %7.3f %8s  %s\n", "uprobes / demo, wall", probed_wall, "<= 1.5",
                  verdict(probed_wall <= 1.5));
      std::printf("%-44s %7.3f\n", "uprobes / timeline, wall",
                  mid["uprobes"].wall / mid["timeline"].wall);
      std::printf("%-44s %7.3f\n", "uprobes / demo, CPU", mid["uprobes"].cpu / mid["demo"].cpu);
    }
  }
  return 0;
}
