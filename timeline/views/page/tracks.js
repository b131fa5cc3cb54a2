// SPDX-License-Identifier: MIT
// What a lane shows under its marks: a thread's scheduler bands, each
// state's one path, or a group's threads alive, as one area. `x` is the
// lanes' time to pixel.
/* exported tracks */
const tracks = (function () {
  'use strict';

  const svg = dom.svg;
  const run = state.run;

  // A thread's scheduler bands in the window, those of a state one path
  // that says how many it holds; the replay's table says the state at now.
  function bands(plot, t, y, x) {
    const list = visible.bands((run.sched && run.sched[String(t.tid)]) || [], x);
    const paths = new Map();  // state -> its path's bands
    list.forEach(function (band) {
      if (!paths.has(band.state)) paths.set(band.state, { d: [], bands: 0, merged: 0 });
      const path = paths.get(band.state);
      path.d.push('M' + x(band.start).toFixed(1) + ',' + (y + 12) + 'h' +
        Math.max(x(band.end) - x(band.start), 0.5).toFixed(1) + 'v8H' + x(band.start).toFixed(1) + 'z');
      ++path.bands;
      if (band.mixed) ++path.merged;
    });
    paths.forEach(function (path, id) {
      const p = svg('path', { d: path.d.join(''), class: 'band ' + id });
      const merged = path.merged ? ', ' + path.merged + ' of them with states too short to draw apart' : '';
      p.append(svg('title', { text: t.name + ': ' + state.word(id) + ', ' + path.bands + ' times here' + merged }));
      plot.append(p);
    });
  }
  // A group's lane: its name, and how many of its threads were alive, as
  // an area as high as the lane at the most; one element for the group.
  function group(plot, lane, y, x) {
    layout.lanes.append(svg('text', { x: 6, y: y + 4, class: 'lane-name', text: lane.name }));
    const steps = [];
    lane.tids.forEach(function (tid) {
      const created = derived.threadOf(tid).created || 0;
      steps.push([created, 1], [Math.max(derived.endOf.get(tid), created), -1]);
    });
    steps.sort(function (a, b) { return a[0] - b[0] || a[1] - b[1]; });
    const full = 16 / lane.tids.length;
    let alive = 0;
    let d = 'M' + x(steps[0][0]) + ',' + (y + 8);
    steps.forEach(function (s) {
      d += ' L' + x(s[0]) + ',' + (y + 8 - full * alive);
      alive += s[1];
      d += ' L' + x(s[0]) + ',' + (y + 8 - full * alive);
    });
    const area = svg('path', { d: d + ' z', class: 'group-life' });
    area.append(svg('title', { text: lane.name + ': ' + lane.tids.length + ' threads, how many alive' }));
    plot.append(area);
  }

  return { bands: bands, group: group };
}());
