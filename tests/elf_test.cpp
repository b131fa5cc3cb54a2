// SPDX-License-Identifier: MIT
// The shipped executable as its ELF file shows it: hardened the way
// distributions build their packages, and needing nothing at run time but
// the C library.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

std::string readelf(const std::string &what) {
  return harness::execute({READELF_PATH, "-W", what, harness::program()}).out;
}

bool has(const std::string &text, const std::string &pattern) {
  return std::regex_search(text, std::regex(pattern));
}

class Elf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::address_sanitized) GTEST_SKIP() << "a sanitizer build is not the shipped program";
    ASSERT_NE(std::string(READELF_PATH), "") << "readelf not found: install binutils";
  }
};

TEST_F(Elf, IsAPositionIndependentExecutable) {
  EXPECT_TRUE(has(readelf("-h"), R"(Type:\s+DYN\b)"));
  EXPECT_TRUE(has(readelf("-d"), R"(\(FLAGS_1\).*\bPIE\b)"));
}

TEST_F(Elf, HasFullRelroWithBindNow) {
  EXPECT_TRUE(has(readelf("-l"), R"(\bGNU_RELRO\b)"));
  EXPECT_TRUE(has(readelf("-d"), R"(\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b)"));
}

TEST_F(Elf, HasANonExecutableStack) {
  const std::string segments = readelf("-l");
  ASSERT_TRUE(has(segments, R"(\bGNU_STACK\b)"));
  EXPECT_TRUE(has(segments, R"(GNU_STACK(\s+\S+){5}\s+RW\s)")) << segments;
}

TEST_F(Elf, IsBuiltWithTheStackProtector) {
  EXPECT_TRUE(has(readelf("--dyn-syms"), R"(\bUND __stack_chk_fail\b)"));
}

TEST_F(Elf, CallsTheFortifiedPrintf) {
  constexpr bool expect_fortified = EXPECT_FORTIFIED;
  if (!expect_fortified) {
    GTEST_SKIP() << "glibc fortifies printf only for GCC (it needs __builtin_va_arg_pack) "
                    "and only in optimised builds";
  }
  const std::string symbols = readelf("--dyn-syms");
  EXPECT_TRUE(has(symbols, R"(\bUND __printf_chk\b)"));
  EXPECT_FALSE(has(symbols, R"(\bUND printf\b)"));
}

// The C library may come with its loader as a need of its own (arm64's
// stack-protector guard lives there); anything else, libstdc++, libgcc_s or
// libm, would be a run-time library the program has no use for.
TEST_F(Elf, NeedsOnlyTheCLibraryAtRunTime) {
  const std::string dynamic = readelf("-d");
  std::vector<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::string library = (*it)[1];
    if (!std::regex_match(library, std::regex(R"(ld-linux[-\w.]*\.so\.\d+)"))) {
      needed.push_back(library);
    }
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

}  // namespace
