// SPDX-License-Identifier: MIT
// The search: the events whose thread, call, object, line (its place or
// its text) or output hold the words; a thread's whole name, that
// thread's events alone. The others fade, the lanes with none fold away,
// and the count is said.
/* exported searchView */
const searchView = (function () {
  'use strict';

  const run = state.run;
  const events = derived.events;
  // The text of each line of the sources, by "file:line".
  const lineText = new Map();
  Object.keys(run.sources).forEach(function (file) {
    (run.sources[file] || '').split('\n').forEach(function (text, k) { lineText.set(file + ':' + (k + 1), text); });
  });
  // What a search looks in, per event, in lower case.
  const haystack = events.map(function (e) {
    const place = dom.place(e.origin);
    return [derived.threadOf(e.tid).name, e.label, e.call, e.object, e.code, e.syscall, e.text, place,
      lineText.get(place)].filter(Boolean).join('\n').toLowerCase();
  });
  const threadNamed = new Map(derived.threads.map(function (t) { return [t.name.toLowerCase(), t]; }));

  function apply(query) {
    const words = query.trim().toLowerCase();
    state.filter.query = query;
    if (!words) {
      state.filter.matches = null;
    } else {
      const thread = threadNamed.get(words);
      state.filter.matches = new Set(events.filter(function (e, k) {
        return thread ? e.tid === thread.tid : haystack[k].includes(words);
      }).map(function (e) { return e.id; }));
    }
    if (layout.search.value !== query) layout.search.value = query;
    lanesView.fold();
    // The replay's rows of the lanes folded away fold too.
    Array.from(layout.stateBody.children).forEach(function (tr, k) {
      tr.hidden = lanesView.folded(derived.lanes[k].tids[0]);
    });
    const count = state.filter.matches ? state.filter.matches.size : null;
    layout.matches.textContent = count === null ? ''
      : count === 0 ? 'No event matches' : count + (count === 1 ? ' event matches' : ' events match');
  }

  return { apply: apply };
}());
