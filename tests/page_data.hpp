// SPDX-License-Identifier: MIT
// The page's data, the JSON in its <script id="run">, as the page's script
// reads it: the tool writes the events and the scheduler's slices as
// columns (a list per field, origins written once), which the script makes
// objects again. So does this, for the tests to read them as the page does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace harness {

inline nlohmann::json page_data(const std::string &html) {
  using nlohmann::json;
  const std::string open = "<script type=\"application/json\" id=\"run\">";
  const auto from = html.find(open);
  if (from == std::string::npos) return json::object();
  const auto begin = from + open.size();
  auto data = json::parse(html.substr(begin, html.find("</script>", begin) - begin));
  const auto &columns = data["events"];
  json events = json::array();
  for (std::size_t k = 0; k < columns["count"].get<std::size_t>(); ++k)
    events.push_back(json::object());
  for (const auto &[key, field] : columns["fields"].items()) {
    for (std::size_t k = 0; k < events.size(); ++k) {
      // A field of few words: the words, and an index into them.
      const auto &value =
          field.is_array() ? field[k] : field["values"][field["index"][k].get<std::size_t>()];
      if (value.is_null()) continue;
      events[k][key] = key == "origin" ? data["origins"][value.get<std::size_t>()] : value;
    }
  }
  for (const auto &[key, field] : columns["sparse"].items()) {
    for (const auto &[k, value] : field.items()) events[std::stoul(k)][key] = value;
  }
  data["events"] = events;
  if (data["sched"].is_object()) {
    // Each time was written after the one before it.
    json slices = json::object();
    for (const auto &[tid, thread] : data["sched"]["threads"].items()) {
      json list = json::array();
      long long at = 0;
      for (std::size_t k = 0; k < thread["state"].size(); ++k) {
        const auto start = at + thread["times"][2 * k].get<long long>();
        at = start + thread["times"][2 * k + 1].get<long long>();
        list.push_back({start, at, data["sched"]["states"][thread["state"][k].get<std::size_t>()],
                        thread["cpu"][k]});
      }
      slices[tid] = list;
    }
    data["sched"] = slices;
  }
  return data;
}

}  // namespace harness
