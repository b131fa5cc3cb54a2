// SPDX-License-Identifier: MIT
// The timeline tool names each wait and each wake by the function the
// program called, read from the call instruction the program executed:
// pthread_mutex_unlock and pthread_join end in tail calls to internal
// functions, whose frames alone the stacks show. The decoding of call
// instructions and PLT entries is tested on bytes; the reading of a
// program on a learner's (tests/learners/h7_unlock.c), built as CMake
// builds it and again through a GOT slot (-fno-plt) and an IBT PLT
// (.plt.sec), and redrawn from the saved trace where the program is gone;
// a pthread_cond_wait re-locking its mutex on another
// (tests/learners/h7_relock.c). Each fixture makes its waits certain to
// sleep; lines are found by their marker comments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"

#ifdef HAVE_TIMELINE
#include <gelf.h>

#include <nlohmann/json.hpp>

#include "read/strace.hpp"
#include "resolve/calls.hpp"
#endif

namespace {

#ifdef HAVE_TIMELINE
using calls::Machine;
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(CallInstructions, AreDecodedToWhereTheyWent) {
  const struct {
    const char *what;
    Machine machine;
    bool through_slot;
    std::vector<std::uint8_t> before;  // the bytes that end at the return address
    std::uint64_t return_address;
    std::optional<std::uint64_t> target;
  } cases[] = {
      {"call rel32, forward",
       Machine::x86_64,
       false,
       {0x90, 0xe8, 0x10, 0x00, 0x00, 0x00},
       0x1000,
       0x1010},
      {"call rel32, back",
       Machine::x86_64,
       false,
       {0x90, 0xe8, 0xf0, 0xff, 0xff, 0xff},
       0x1000,
       0xff0},
      {"call *disp32(%rip)",
       Machine::x86_64,
       true,
       {0xff, 0x15, 0x00, 0x20, 0x00, 0x00},
       0x1000,
       0x3000},
      {"no call",
       Machine::x86_64,
       false,
       {0x48, 0x89, 0xc7, 0x90, 0x90, 0x90},
       0x1000,
       std::nullopt},
      {"too few bytes", Machine::x86_64, false, {0xe8, 0x10}, 0x1000, std::nullopt},
      {"bl, forward", Machine::aarch64, false, {0x02, 0x00, 0x00, 0x94}, 0x2004, 0x2008},
      {"bl, back", Machine::aarch64, false, {0xfc, 0xff, 0xff, 0x97}, 0x2004, 0x1ff0},
      {"blr x17", Machine::aarch64, false, {0x20, 0x02, 0x3f, 0xd6}, 0x2004, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = calls::decode_call(c.machine, c.before, c.return_address);
    ASSERT_EQ(found.has_value(), c.target.has_value());
    if (!found) continue;
    EXPECT_EQ(found->address, *c.target);
    EXPECT_EQ(found->through_slot, c.through_slot);
  }
}

TEST(PltEntries, JumpThroughTheirSlots) {
  const struct {
    const char *what;
    Machine machine;
    std::vector<std::uint8_t> entry;
    std::uint64_t address;
    std::optional<std::uint64_t> slot;
  } cases[] = {
      {".plt", Machine::x86_64, {0xff, 0x25, 0x2e, 0x2e, 0x00, 0x00, 0x68, 0x01}, 0x1240, 0x4074},
      {".plt.sec",
       Machine::x86_64,
       {0xf3, 0x0f, 0x1e, 0xfa, 0xff, 0x25, 0x2e, 0x2e, 0x00, 0x00, 0x66, 0x0f},
       0x1240,
       0x4078},
      {".plt.sec, bnd",
       Machine::x86_64,
       {0xf3, 0x0f, 0x1e, 0xfa, 0xf2, 0xff, 0x25, 0x00, 0x10, 0x00, 0x00, 0x90},
       0x1000,
       0x200b},
      {"the lazy PLT's first entry",
       Machine::x86_64,
       {0xff, 0x35, 0x02, 0x2f, 0x00, 0x00},
       0x1020,
       std::nullopt},
      // adrp x16, 0x11000; ldr x17, [x16, #0x18]; add x16, x16, #0x18; br x17
      {"adrp and ldr",
       Machine::aarch64,
       {0x90, 0x00, 0x00, 0xb0, 0x11, 0x0e, 0x40, 0xf9, 0x10, 0x62, 0x00, 0x91, 0x20, 0x02, 0x1f,
        0xd6},
       0x400,
       0x11018},
      {"bti c first",
       Machine::aarch64,
       {0x5f, 0x24, 0x03, 0xd5, 0x90, 0x00, 0x00, 0x90, 0x11, 0x06, 0x40, 0xf9},
       0x10400,
       0x20008},
      {"no PLT entry",
       Machine::aarch64,
       {0x20, 0x02, 0x1f, 0xd6, 0x1f, 0x20, 0x03, 0xd5},
       0x400,
       std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calls::plt_slot(c.machine, c.entry, c.address), c.slot);
  }
}

// A saved trace keeps the function a program's frame called after its
// line, before a library frame's name, and reads it back.
TEST(SavedFrames, KeepTheFunctionTheirCallCalled) {
  const auto frame = strace::frame("mtx(work+0x59) [0x1202] mtx.c:11 -> pthread_mutex_unlock");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->called, "pthread_mutex_unlock");
  EXPECT_EQ(frame->file, "mtx.c");
  EXPECT_EQ(frame->line, 11);
  EXPECT_EQ(strace::frame_line(*frame),
            " > mtx(work+0x59) [0x1202] mtx.c:11 -> pthread_mutex_unlock");
  const auto plain = strace::frame("mtx(work+0x59) [0x1202] mtx.c:11");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->called, "");
  EXPECT_EQ(strace::frame_line(*plain), " > mtx(work+0x59) [0x1202] mtx.c:11");
  EXPECT_FALSE(strace::frame("mtx(work+0x59) [0x1202] mtx.c:11 -> "));
}

// A function's symbol in the file, and where its bytes lie in it.
struct Function {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // in the file
};

std::optional<Function> function_in(const std::string &path, const std::string &name) {
  elf_version(EV_CURRENT);
  const auto bytes = slurp(path);
  Elf *elf = elf_memory(const_cast<char *>(bytes.data()), bytes.size());  // NOLINT: libelf reads
  std::optional<Function> found;
  for (Elf_Scn *section = elf != nullptr ? elf_nextscn(elf, nullptr) : nullptr;
       section != nullptr && !found; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data *data = elf_getdata(section, nullptr);
    for (std::size_t k = 0; data != nullptr && k < header.sh_size / header.sh_entsize; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) continue;
      const char *symbol = elf_strptr(elf, header.sh_link, sym.st_name);
      GElf_Shdr text;
      if (symbol == nullptr || name != symbol ||
          gelf_getshdr(elf_getscn(elf, sym.st_shndx), &text) == nullptr) {
        continue;
      }
      found = Function{sym.st_value, sym.st_size, sym.st_value - text.sh_addr + text.sh_offset};
      break;
    }
  }
  if (elf != nullptr) elf_end(elf);
  return found;
}

// Every call the learner's main makes is named by its target: each
// function of the thread library through its PLT entry, and the program's
// own function by its name. The calls are found by trying each byte of
// main as the end of one: only a call instruction is decoded as one.
TEST(ProgramCalls, AreNamedByTheirTargets) {
  const std::string learner = std::string(LEARNERS_DIR) + "/h7_unlock";
  const auto main = function_in(learner, "main");
  ASSERT_TRUE(main) << learner;
  const calls::Program program(learner);
  EXPECT_EQ(program.function_at(main->address), "main");
  EXPECT_EQ(program.function_at(main->address + 1), std::nullopt);
  std::set<std::string> called;
  for (std::uint64_t at = 1; at <= main->size; ++at) {
    if (auto name = program.called_before(main->offset + at)) called.insert(*name);
  }
  for (const char *expected :
       {"sem_init", "pthread_mutex_lock", "pthread_create", "pthread_join", "sem_wait",
        "asleep_in_futex", "sched_yield", "pthread_mutex_unlock", "puts"}) {
    EXPECT_TRUE(called.count(expected) == 1) << expected;
  }
  EXPECT_THROW(calls::Program(std::string(SOURCE_DIR) + "/tests/learners/h7_unlock.c"),
               std::runtime_error);
}

// The learner's wait in pthread_mutex_lock, the main thread's
// pthread_mutex_unlock that woke it and its pthread_join, each at its
// line, in the JSON and the summary. `lock` is how the mutex reads.
void expect_named(const std::string &json_text, const std::string &out, const std::string &source,
                  const std::string &lock_is = "&lock") {
  const std::string lock_wait = "pthread_mutex_lock(" + lock_is;
  const std::string unlock_call = "pthread_mutex_unlock(" + lock_is;
  const std::string at_lock =
      "h7_unlock.c:" + std::to_string(harness::marked_line(source, "wait: lock"));
  const std::string at_unlock =
      "h7_unlock.c:" + std::to_string(harness::marked_line(source, "wake: lock"));
  const std::string at_join =
      "h7_unlock.c:" + std::to_string(harness::marked_line(source, "wait: join"));
  const auto trace = json::parse(json_text);
  const json *lock = nullptr;
  const json *unlock = nullptr;
  const json *join = nullptr;
  long main_tid = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name" &&
        e["args"].value("name", "") == "main") {
      main_tid = e.value("tid", 0L);
    }
    if (e.value("ph", "") != "X") continue;
    const auto where = e["args"].value("source", "");
    if (e.value("cat", "") == "wait" && ends_with(where, at_lock)) lock = &e;
    // A join of a thread, whoever made it, is drawn as a join.
    if (e.value("cat", "") == "join" && ends_with(where, at_join)) join = &e;
    if (e.value("cat", "") == "wake" && ends_with(where, at_unlock)) unlock = &e;
  }
  ASSERT_NE(lock, nullptr) << out;
  ASSERT_NE(unlock, nullptr) << out;
  ASSERT_NE(join, nullptr) << out;
  EXPECT_EQ((*lock)["args"].value("call", ""), "pthread_mutex_lock");
  EXPECT_EQ(lock->value("name", "").rfind(lock_wait, 0), 0U) << lock->dump();
  const std::string ended = (*lock)["args"].value("ended", "");
  EXPECT_EQ(ended.rfind("woken by main's " + unlock_call, 0), 0U) << ended;
  EXPECT_TRUE(ends_with(ended, at_unlock)) << ended;
  EXPECT_EQ((*unlock)["args"].value("call", ""), "pthread_mutex_unlock");
  EXPECT_EQ(unlock->value("name", "").rfind(unlock_call, 0), 0U) << unlock->dump();
  EXPECT_EQ(join->value("name", "").rfind("pthread_join(", 0), 0U) << join->dump();
  EXPECT_EQ(join->value("tid", 0L), main_tid);
  // The summary says the same.
  bool told = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    told = told || (line.find(lock_wait) != std::string::npos &&
                    line.find(at_lock + "  ") != std::string::npos &&
                    line.find("woken by main's " + unlock_call) != std::string::npos &&
                    ends_with(line, at_unlock));
  }
  EXPECT_TRUE(told) << out;
  EXPECT_EQ(out.find("__pthread"), std::string::npos) << out;
}

// A wait in pthread_mutex_lock is woken by the holder's
// pthread_mutex_unlock, and the main thread's join of the thread still
// running is pthread_join, each at its line, in the JSON and the
// summary: however the program reaches the library.
TEST(TimelineCalls, AWaitAndItsWakeAreNamedByTheFunctionsTheProgramCalled) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h7_unlock.c";
  const struct {
    const char *build;
    const char *flags;  // "": the learner as CMake built it
  } builds[] = {
      {"a call to the PLT", ""},
      {"a call through the GOT", "-fno-plt"},
      {"a call to the IBT PLT", "-fcf-protection=full -Wl,-z,ibtplt"},
  };
  for (const auto &b : builds) {
    SCOPED_TRACE(b.build);
    std::string program = std::string(LEARNERS_DIR) + "/h7_unlock";
    if (*b.flags != '\0') {
      program = dir / "h7_unlock";
      std::vector<std::string> compile = {C_COMPILER, "-g",    "-O0", "-pthread",
                                          "-o",       program, source};
      std::istringstream flags(b.flags);
      for (std::string flag; flags >> flag;) compile.push_back(flag);
      const auto built = harness::execute(compile);
      ASSERT_EQ(built.exit_code(), 0) << built.err;
    }
    const auto result = harness::execute(
        {tool, "--program", program, "-o", dir / "run", "--save-trace", dir / "trace"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    expect_named(slurp(dir / "run.json"), result.out, source);
    if (*b.flags == '\0') continue;
    // Redrawn where the program is gone, the saved trace keeps each call,
    // and the variables its waits were on.
    std::filesystem::remove(program);
    const auto again = harness::execute({tool, "--trace", dir / "trace", "-o", dir / "again"});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    expect_named(slurp(dir / "again.json"), again.out, source);
  }
}

// Signalled while the main thread holds the mutex, the waiter waits again
// in pthread_cond_wait, for the mutex: every view says it is re-locking
// it, and the main thread's unlock woke it.
TEST(TimelineCalls, ACondWaitReLockingItsMutexSaysSo) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h7_relock.c";
  const std::string at_wait =
      "h7_relock.c:" + std::to_string(harness::marked_line(source, "wait: gate"));
  const std::string at_unlock =
      "h7_relock.c:" + std::to_string(harness::marked_line(source, "wake: relock"));
  const auto result = harness::execute(
      {tool, "--program", std::string(LEARNERS_DIR) + "/h7_relock", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const std::string words = "pthread_cond_wait(&gate) re-locking &lock";
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::size_t on_gate = 0;
  std::size_t relocking = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("ph", "") != "X" || e.value("cat", "") != "wait" ||
        !ends_with(e["args"].value("source", ""), at_wait)) {
      continue;
    }
    const auto &args = e["args"];
    EXPECT_EQ(args.value("call", ""), "pthread_cond_wait");
    if (args.value("object", "") == "gate") {
      ++on_gate;
      EXPECT_EQ(e.value("name", ""), "pthread_cond_wait(&gate)");
      EXPECT_FALSE(args.contains("re_locking"));
      continue;
    }
    ++relocking;
    EXPECT_EQ(args.value("object", ""), "lock");
    EXPECT_EQ(e.value("name", ""), words);
    EXPECT_EQ(args.value("re_locking", false), true);
    EXPECT_EQ(args.value("call_object", ""), "gate");
    const std::string ended = args.value("ended", "");
    EXPECT_EQ(ended.rfind("woken by main's pthread_mutex_unlock(&lock) at ", 0), 0U) << ended;
    EXPECT_TRUE(ends_with(ended, at_unlock)) << ended;
  }
  EXPECT_EQ(on_gate, 1U) << result.out;
  EXPECT_EQ(relocking, 1U) << result.out;
  EXPECT_NE(result.out.find(words + " at "), std::string::npos) << result.out;
  // The picture's title of the wait, and the page's.
  EXPECT_NE(
      slurp(dir / "run.svg").find("pthread_cond_wait(&amp;gate) re-locking &amp;lock (futex)"),
      std::string::npos);
  const auto page = harness::page_data(slurp(dir / "run.html"));
  EXPECT_TRUE(std::any_of(page["events"].begin(), page["events"].end(),
                          [&](const json &e) { return e.value("code", "") == words; }))
      << words << " in the page";
}
#endif

}  // namespace
