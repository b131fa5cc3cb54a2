// SPDX-License-Identifier: MIT
// Reading a line's fields by hand, a character class at a time: the
// readers once matched lines with std::regex, whose matcher recurses once
// a character and so runs out of stack on a long line. These are the
// classes those patterns named, as they read them (the "C" locale), and
// the one loop they need.
#pragma once

#include <cstddef>
#include <string_view>

namespace scan {

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }  // lower case only
inline bool word(char c) {                                              // \w
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool space(char c) {  // \s
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool not_space(char c) { return !space(c); }

// The length of the run of characters from `at` of this class.
template <class Class>
std::size_t run(std::string_view text, std::size_t at, Class in_class) {
  std::size_t end = at;
  while (end < text.size() && in_class(text[end])) ++end;
  return end - at;
}

// Whether `.` matches every character of it: none ends a line.
inline bool any(std::string_view text) { return text.find_first_of("\n\r") == text.npos; }

// Whether the text from `at` begins with `prefix`.
inline bool at(std::string_view text, std::size_t from, std::string_view prefix) {
  return from <= text.size() && text.substr(from).substr(0, prefix.size()) == prefix;
}

}  // namespace scan
