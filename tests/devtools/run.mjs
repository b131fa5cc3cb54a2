// SPDX-License-Identifier: MIT
// The run a page holds, the JSON in its <script id="run">, as the page's
// script reads it: the tool writes the events as columns (a list per
// field, origins written once), which the script makes objects again. So
// does this, for the checks to read them as the page does.
export function runOf(text) {
  const run = JSON.parse(text);
  const columns = run.events;
  const events = Array.from({ length: columns.count }, () => ({}));
  for (const [key, field] of Object.entries(columns.fields)) {
    // A field of few words: the words, and an index into them.
    const values = Array.isArray(field) ? field : field.index.map((k) => field.values[k]);
    values.forEach((value, k) => {
      if (value !== null) events[k][key] = key === 'origin' ? run.origins[value] : value;
    });
  }
  for (const [key, field] of Object.entries(columns.sparse)) {
    for (const [k, value] of Object.entries(field)) events[Number(k)][key] = value;
  }
  run.events = events;
  return run;
}
