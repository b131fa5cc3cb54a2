// SPDX-License-Identifier: MIT
// Numbers read from a trace, which may come from anywhere: never an
// overflow, never an exception, but no value where the text is not a
// number of that type.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace numbers {

template <class T>
std::optional<T> to_number(std::string_view text, int base = 10) {
  if (base == 16 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The kernel's limit on thread ids (PID_MAX_LIMIT on 64-bit).
inline constexpr long largest_tid = 4194304;

}  // namespace numbers
