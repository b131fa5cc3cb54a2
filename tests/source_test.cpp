// SPDX-License-Identifier: MIT
// Source lines from a binary's debug information (libdw): the program's own,
// built with -g here; a binary without it; a file that is no ELF.
#include "resolve/source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "harness.hpp"

namespace {

// A symbol's file offset, from readelf's table: in a PIE as the linkers
// here lay it out, the text segment lies at the same offset as its address.
std::uint64_t symbol_offset(const std::string &binary, const std::string &name) {
  const auto listed = harness::execute({READELF_PATH, "-sW", binary});
  const std::regex row(R"(^\s*\d+: ([0-9a-f]+)\s+\d+\s+FUNC\s+\S+\s+\S+\s+\S+\s+)" + name + "$");
  for (const auto &line : harness::lines(listed.out)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) return std::stoull(m[1], nullptr, 16);
  }
  return 0;
}

int line_of(const std::string &file, const std::string &code) {
  std::ifstream in(file);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind(code, 0) == 0) return number;
  }
  return 0;
}

TEST(SourceLines, NamesTheLineOfAnAddressInTheProgram) {
  const std::string program = MULTIEXAMPLE_PATH;
  const source::Binary binary(program);
  if (!binary.has_lines()) GTEST_SKIP() << program << " is built without -g";
  const auto main = symbol_offset(program, "main");
  ASSERT_NE(main, 0U) << "main in readelf -s " << program;
  // The first instruction of main, as the return address after it.
  const auto found = binary.at(main + 1);
  ASSERT_TRUE(found);
  const std::string source = std::string(SOURCE_DIR) + "/exit-demo/pthread/multiexample.cpp";
  EXPECT_EQ(found->file, source);
  EXPECT_EQ(found->line, line_of(source, "int main("));
  EXPECT_EQ(source::relative(found->file, SOURCE_DIR), "exit-demo/pthread/multiexample.cpp");
  EXPECT_EQ(source::relative(found->file, "/elsewhere"), found->file);
}

TEST(SourceLines, ABinaryWithoutThemOrNoBinaryIsSaidInOneLine) {
  // Debian's programs are stripped of their debug information.
  const source::Binary stripped("/bin/true");
  EXPECT_FALSE(stripped.has_lines());
  EXPECT_FALSE(stripped.at(0x1000));
  EXPECT_THROW(source::Binary(std::string(SOURCE_DIR) + "/README.md"), std::runtime_error);

  for (const std::string module : {"/bin/true", "/no/such/program"}) {
    SCOPED_TRACE(module);
    auto trace = strace::parse_text("100 1.000000 write(1, \"a\\n\", 2) = 2\n > " + module +
                                    "(main+0x45) [0x10f5]\n");
    const auto said = source::resolve(trace, module, "/");
    ASSERT_EQ(said.size(), 1U);
    EXPECT_NE(said[0].find("no source lines: " + module), std::string::npos) << said[0];
    EXPECT_EQ(trace.calls[0].stack[0].line, 0);
  }
}

}  // namespace
