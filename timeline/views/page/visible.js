// SPDX-License-Identifier: MIT
// What of the run the window shows, and what in it lies too close together
// to tell apart: a big run has tens of thousands of events and a hundred
// thousand slices, which drawn each would take a second a zoom. The lanes
// draw only these; each is found by halves, not by looking at them all.
/* exported visible */
const visible = (function () {
  'use strict';

  const view = state.view;
  const closest = 4;  // px: marks closer than this together are one
  // Each lane's events in time order, and its spans (joins, waits) apart:
  // those may begin before the window and end inside it.
  const eventsOfLane = derived.lanes.map(function () { return []; });
  const spansOfLane = derived.lanes.map(function () { return []; });
  derived.events.forEach(function (e) {
    const k = derived.laneOf.get(e.tid);
    eventsOfLane[k].push(e);
    if (e.end > e.start) spansOfLane[k].push(e);
  });

  // The events that draw an arrow, whose other end may be far outside.
  const arrowed = derived.events.filter(function (e) {
    return e.kind === 'woken' || e.kind === 'create' || e.kind === 'fork' || e.kind === 'join';
  });

  // The first of a list in time order whose key is at or after from.
  function firstFrom(list, from, key) {
    let low = 0;
    let high = list.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (key(list[middle]) < from) low = middle + 1;
      else high = middle;
    }
    return low;
  }
  function startOf(e) { return e.start; }
  function endOf(s) { return s[1]; }

  // Whether something between two times crosses the window.
  function crosses(a, b) { return Math.max(a, b) >= view.from && Math.min(a, b) <= view.to; }

  // A thread's slices in the window, [start, end] at x (time to pixels):
  // slices together under a pixel are one band, in the state they spent
  // most of its time in and marked mixed; a band in the state of the one
  // before it, touching it, joins it. A busy thread switches tens of
  // thousands of times: a lane has as many bands as pixels at the most.
  function bands(slices, x) {
    const out = [];
    let open = null;
    const close = function () {
      if (!open) return;
      const states = Object.keys(open.time);
      open.state = states.reduce(function (most, id) { return open.time[id] > open.time[most] ? id : most; });
      open.mixed = states.length > 1;
      const last = out[out.length - 1];
      if (last && last.state === open.state && x(open.start) - x(last.end) < 0.5) {
        last.end = open.end;
        last.mixed = last.mixed || open.mixed;
      } else {
        out.push(open);
      }
      open = null;
    };
    for (let k = firstFrom(slices, view.from, endOf); k < slices.length && slices[k][0] <= view.to; ++k) {
      const s = slices[k];
      if (!open || x(s[1]) - x(open.start) >= 1) {
        close();
        open = { start: s[0], end: s[1], time: {} };
      }
      open.end = s[1];
      open.time[s[2]] = (open.time[s[2]] || 0) + s[1] - s[0];
    }
    close();
    return out;
  }

  // Each lane's events in the window, as marks: those whose time is in it,
  // and spans that reach into it. An event of the kind of the mark before
  // it, closer to it than `closest` at x, joins it; the events in alone
  // (the selection, the focus) and spans as wide as that have their own.
  // The focus and the selection keep their marks outside the window too
  // (clipped there): the keys go on from them.
  function marks(x, alone, kept) {
    const out = kept.filter(function (e) { return !crosses(e.start, e.end); })
      .map(function (e) { return [e]; });
    eventsOfLane.forEach(function (list, k) {
      const shown = spansOfLane[k].filter(function (e) { return e.start < view.from && e.end >= view.from; });
      for (let i = firstFrom(list, view.from, startOf); i < list.length && list[i].start <= view.to; ++i) {
        shown.push(list[i]);
      }
      let group = null;
      shown.forEach(function (e) {
        const last = group && group[group.length - 1];
        const lone = alone.has(e) || x(e.end) - x(e.start) >= closest;
        // Of one kind and stream, and alike to the search: a merged mark
        // fades, or not, as each of its events does.
        if (last && !lone && !alone.has(last) && last.kind === e.kind && last.fd === e.fd &&
          state.shown(last) === state.shown(e) && x(e.start) - x(last.end) < closest) {
          group.push(e);
          return;
        }
        group = [e];
        out.push(group);
        if (lone) group = null;
      });
    });
    return out;
  }

  return { arrowed: arrowed, crosses: crosses, bands: bands, marks: marks };
}());
