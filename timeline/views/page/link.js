// SPDX-License-Identifier: MIT
// A link to a moment: the address's hash holds the selection, the window,
// the cursor's time and the search, e.g. #e=12&t0=0&t1=726818&now=48553,
// so that the page opened with it shows the same. Each new selection is
// an entry of the history (Back goes to the one before); a new window,
// time or search replaces the entry. The history takes a few hundred
// changes in ten seconds, no more: changes closer than a tenth of a second
// are written together.
/* exported link */
const link = (function () {
  'use strict';

  const events = derived.events;
  const gap = 100;  // ms between two writes, at the least
  let push = false;  // a selection is among the changes not yet written
  let timer = null;
  let last = -Infinity;

  function round(us) { return String(Math.round(us * 10) / 10); }
  // The hash of the state as it is.
  function hash() {
    const parts = [];
    const selection = state.selection;
    if (selection.event) parts.push('e=' + selection.event.id);
    else if (selection.line) parts.push('l=' + encodeURIComponent(selection.line));
    parts.push('t0=' + round(state.view.from), 't1=' + round(state.view.to), 'now=' + round(state.now()));
    if (state.filter.query) parts.push('q=' + encodeURIComponent(state.filter.query));
    return '#' + parts.join('&');
  }
  function write() {
    timer = null;
    last = performance.now();
    const next = hash();
    if (next === location.hash && !push) return;
    if (push && next !== location.hash) history.pushState(null, '', next);
    else history.replaceState(null, '', next);
    push = false;
  }
  // Writes the state to the address: now, or as soon as the history takes
  // it. selected: a new selection, a new entry.
  function save(selected) {
    push = push || Boolean(selected);
    if (timer !== null) return;
    const wait = last + gap - performance.now();
    if (wait <= 0) write();
    else timer = setTimeout(write, wait);
  }

  // What a hash asks for, each part checked; null where it asks for
  // nothing this page knows.
  function read(text) {
    const asked = {};
    text.replace(/^#/, '').split('&').forEach(function (part) {
      const eq = part.indexOf('=');
      if (eq > 0) asked[part.slice(0, eq)] = decodeURIComponent(part.slice(eq + 1));
    });
    const number = function (key) {
      const n = Number(asked[key]);
      return asked[key] !== undefined && asked[key] !== '' && Number.isFinite(n) ? n : null;
    };
    const id = number('e');
    const moment = {
      event: id !== null && Number.isInteger(id) && events[id] ? events[id] : null,
      line: asked.l !== undefined && derived.eventsOfLine.has(asked.l) ? asked.l : null,
      from: number('t0'), to: number('t1'), now: number('now'), query: asked.q !== undefined ? asked.q : null,
    };
    const known = moment.event || moment.line || moment.from !== null || moment.now !== null || moment.query !== null;
    return known ? moment : null;
  }

  return { save: save, read: read, hash: hash };
}());
