// SPDX-License-Identifier: MIT
// What the page holds: the run, the window of time the lanes show, the
// selection and the cursor's time. The views draw from these and nothing
// else; only the input changes them.
/* exported state */
const state = (function () {
  'use strict';

  const run = JSON.parse(document.getElementById('run').textContent);
  // The tool writes the events and the scheduler's slices as columns, a
  // list per field (a big run's tens of thousands of objects would be most
  // of the page): made objects again here, once, for every view to read as
  // the run's events and slices.
  run.events = eventsOf(run.events, run.origins);
  run.sched = run.sched && slicesOf(run.sched);

  function eventsOf(columns, origins) {
    const events = [];
    for (let k = 0; k < columns.count; ++k) events.push({});
    Object.keys(columns.fields).forEach(function (key) {
      const field = columns.fields[key];
      // A field of few words: the words, and an index into them.
      const values = Array.isArray(field) ? field : field.index.map(function (k) { return field.values[k]; });
      values.forEach(function (value, k) {
        if (value !== null) events[k][key] = key === 'origin' ? origins[value] : value;
      });
    });
    Object.keys(columns.sparse).forEach(function (key) {
      const field = columns.sparse[key];
      Object.keys(field).forEach(function (k) { events[Number(k)][key] = field[k]; });
    });
    return events;
  }
  // Each thread's slices, [start, end, state, cpu]; each time was written
  // after the one before it.
  function slicesOf(sched) {
    const slices = {};
    Object.keys(sched.threads).forEach(function (tid) {
      const thread = sched.threads[tid];
      const list = [];
      let at = 0;
      for (let k = 0; k < thread.state.length; ++k) {
        const start = at + thread.times[2 * k];
        at = start + thread.times[2 * k + 1];
        list.push([start, at, sched.states[thread.state[k]], thread.cpu[k]]);
      }
      slices[tid] = list;
    });
    return slices;
  }
  const whole = { from: 0, to: Math.max(run.end, 1) };
  const view = { from: whole.from, to: whole.to };
  // An event, or a source line ("file:line") with all it made, or neither.
  const selection = { event: null, line: null };
  let now = 0;
  // A search's words, and the ids of the events it matches (null: no
  // search, every event shows).
  const filter = { query: '', matches: null };
  function shown(e) { return !filter.matches || filter.matches.has(e.id); }

  // Every word the views show is the tool's, from its vocabulary.
  function word(id) { return run.vocabulary[id].label; }

  // Zooms by factor around a time (the middle by default), never narrower
  // than 20 µs nor wider than the run.
  function zoom(factor, around) {
    const span = Math.min(Math.max((view.to - view.from) * factor, 20), whole.to - whole.from);
    const at = around === undefined ? (view.from + view.to) / 2 : around;
    const left = (at - view.from) / (view.to - view.from);
    view.from = Math.max(whole.from, at - span * left);
    view.to = Math.min(whole.to, view.from + span);
    view.from = Math.max(whole.from, view.to - span);
  }
  // Moves the window, as wide as it is, to start at from, inside the run.
  function pan(from, span) {
    view.from = Math.min(Math.max(from, whole.from), whole.to - span);
    view.to = view.from + span;
  }
  // A window asked for by a link: inside the run, 20 µs at the least.
  function setView(from, to) {
    const span = Math.min(Math.max(to - from, 20), whole.to - whole.from);
    pan(from, span);
  }
  function showWhole() {
    view.from = whole.from;
    view.to = whole.to;
  }

  function selectEvent(e) {
    selection.event = e;
    selection.line = null;
  }
  function selectLine(key) {
    selection.event = null;
    selection.line = key;
  }

  function setNow(us) { now = Math.min(Math.max(us, 0), run.end); }

  return {
    run: run, whole: whole, view: view, selection: selection, word: word,
    zoom: zoom, pan: pan, setView: setView, showWhole: showWhole, selectEvent: selectEvent, selectLine: selectLine,
    setNow: setNow, now: function () { return now; }, filter: filter, shown: shown,
  };
}());
