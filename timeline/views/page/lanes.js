// SPDX-License-Identifier: MIT
// The lanes: one per thread over the window [view.from, view.to], the
// scheduler's bands, the count, the arrows, a mark per event and the
// cursor. Only a new window (zoom, pan, resize) draws them anew; the cursor
// and the selection change the elements that are there. Only what is in
// the window is drawn, what is too close together to tell apart as one.
/* exported lanesView */
const lanesView = (function () {
  'use strict';

  const svg = dom.svg;
  const run = state.run;
  const view = state.view;
  const threads = derived.threads;
  const lanes = layout.lanes;
  const laneHeight = run.sched ? 44 : 30;
  const labelWidth = run.lanes ? 130 : 86;  // a group's name is a range: "threads 952-1001"
  const axisHeight = 26;
  const marks = new Map();  // event id -> its element, until the next draw
  const drawn = [];  // each mark's events, [its element, its events]
  // The one mark Tab comes to; the arrow keys move inside (keys.js).
  let rover = null;
  let cursorLine = null;
  let width = 800;

  function plotWidth() { return width - labelWidth - 12; }
  function x(us) { return labelWidth + (us - view.from) / (view.to - view.from) * plotWidth(); }
  // A search folds away the lanes where nothing matches: the row each
  // lane is drawn in, null where it is folded.
  let rowOf = derived.lanes.map(function (lane, k) { return k; });
  function folded(tid) { return rowOf[derived.laneOf.get(tid)] === null; }
  function laneY(tid) { return axisHeight + rowOf[derived.laneOf.get(tid)] * laneHeight + 12; }
  // The time under a point of the page, and how much time a pixel is.
  function timeAtClient(clientX) {
    const px = clientX - lanes.getBoundingClientRect().left;
    return view.from + (px - labelWidth) / plotWidth() * (view.to - view.from);
  }
  function usPerPixel(span) { return span / plotWidth(); }

  function tickStep(span) {
    const rough = span / 8;
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    return [1, 2, 5, 10].map(function (m) { return m * power; })
      .find(function (s) { return s >= rough; });
  }

  // The clip of the plot, right of the names, and the arrows' head.
  function drawDefs(height) {
    const clip = svg('clipPath', { id: 'plot' });
    clip.append(svg('rect', { x: labelWidth, y: 0, width: width - labelWidth, height: height }));
    const head = svg('marker', { id: 'arrow', viewBox: '0 0 8 8', refX: '7', refY: '4',
      markerWidth: '7', markerHeight: '7', orient: 'auto-start-reverse' });
    head.append(svg('path', { d: 'M0,0 L8,4 L0,8 z', class: 'arrowhead' }));
    const defs = svg('defs');
    defs.append(clip, head);
    return defs;
  }
  // The time axis, labelled for the window's span.
  function drawAxis(height) {
    const stepUs = tickStep(view.to - view.from);
    const decimals = Math.max(0, Math.ceil(-Math.log10(stepUs / 1000)));
    const axis = svg('g', { class: 'axis' });
    for (let t = Math.ceil(view.from / stepUs) * stepUs; t <= view.to; t += stepUs) {
      axis.append(svg('line', { x1: x(t), x2: x(t), y1: axisHeight - 6, y2: height, class: 'grid' }));
      axis.append(svg('text', { x: x(t), y: axisHeight - 10, text: dom.ms(t, decimals) }));
    }
    return axis;
  }
  // Each thread's name, its life from creation to end, and where the
  // scheduler was recorded, its bands of running, runnable and asleep.
  function drawThreads(plot) {
    derived.lanes.forEach(function (lane) {
      if (folded(lane.tids[0])) return;
      if (lane.group) {
        tracks.group(plot, lane, laneY(lane.tids[0]), x);
        return;
      }
      const t = derived.threadOf(lane.tids[0]);
      const y = laneY(t.tid);
      lanes.append(svg('text', { x: 6, y: y + 4, class: 'lane-name', text: t.name }));
      plot.append(svg('line', { x1: x(t.created || 0), x2: x(derived.endOf.get(t.tid)), y1: y, y2: y,
        class: 'life' }));
      tracks.bands(plot, t, y, x);
    });
  }
  // A worker counts from its greeting to its end: its exit, or the
  // process's where another thread ended it first. The demonstration's
  // alone: another program's threads do what they do.
  function drawCounts(plot) {
    if (run.demonstration === false) return;
    threads.forEach(function (t) {
      const greeting = derived.greetingOf.get(t.tid);
      if (!greeting || t.tid === run.pid || folded(t.tid)) return;
      const until = derived.endOf.get(t.tid);
      plot.append(svg('rect', { x: x(greeting.start), y: laneY(t.tid) - 4,
        width: Math.max(x(until) - x(greeting.start), 1), height: 8, class: 'count' }));
    });
  }
  // A wake: from the waker's lane at its call to the end of the wait it
  // ended, on the waiting thread's lane.
  function drawWake(plot, e) {
    const wait = derived.waitOf.get(e.block);
    if (!wait || wait.tid === e.tid || folded(wait.tid) || !visible.crosses(e.start, wait.end)) return;
    const toward = laneY(wait.tid) > laneY(e.tid) ? 1 : -1;
    plot.append(svg('path', { d: 'M' + x(e.start) + ',' + (laneY(e.tid) + 4 * toward) + ' L' + x(wait.end) + ',' +
      (laneY(wait.tid) - 7 * toward), class: 'arrow woken', 'marker-end': 'url(#arrow)' }));
  }
  // Creation arrows (from the creator's clone3 to the new thread's lane),
  // wake arrows (a worker's exit to the join it ends, on the joiner's
  // lane) and the other wakes', each pointing up or down.
  function drawArrows(plot) {
    visible.arrowed.forEach(function (e) {
      if (folded(e.tid)) return;
      if (e.kind === 'woken') drawWake(plot, e);
      // Into a group's lane, only its first creation's arrow: a thousand
      // would be a wall.
      const lane = derived.laneOf.has(e.child) && !folded(e.child) && derived.lanes[derived.laneOf.get(e.child)];
      if ((e.kind === 'create' || e.kind === 'fork') && lane && (!lane.group || lane.tids[0] === e.child) &&
        visible.crosses(e.start, e.start)) {
        const down = laneY(e.child) > laneY(e.tid) ? 1 : -1;
        plot.append(svg('path', { d: 'M' + x(e.start) + ',' + laneY(e.tid) + ' L' + x(e.start) + ',' +
          (laneY(e.child) - 5 * down), class: 'arrow create', 'marker-end': 'url(#arrow)' }));
      }
      const exit = e.kind === 'join' && e.waited && e.returned && derived.laneOf.has(e.worker) &&
        !folded(e.worker) && derived.exitOf.get(e.worker);
      if (exit && visible.crosses(exit.start, e.end)) {
        const up = laneY(e.tid) < laneY(e.worker) ? 1 : -1;
        plot.append(svg('path', { d: 'M' + x(exit.start) + ',' + laneY(e.worker) + ' L' + x(e.end) + ',' +
          (laneY(e.tid) + 5 * up), class: 'arrow wake', 'marker-end': 'url(#arrow)' }));
      }
    });
  }
  // A wait in a call: a span from the call to its return, its call and object
  // above it where they fit (some 6.7 px a character), else its call alone.
  function drawWait(g, e, cx, cy) {
    if (e.sleep) g.classList.add('sleep');
    const span = Math.max(x(e.end) - cx, 5);
    g.append(svg('rect', { x: cx, y: cy - 6, width: span, height: 12, rx: 2 }));
    const name = [e.code, e.call].find(function (text) { return span > 6.7 * text.length; });
    if (name) g.append(svg('text', { x: cx + span / 2, y: cy - 9, class: 'wait-name', text: name }));
  }
  // An event's mark: its shape says its kind; its name, the thread, time (a
  // span's both ends), what it did (call, object) and its line, or none.
  function drawMark(e) {
    const place = dom.place(e.origin);
    const kind = e.kind + (e.fd === 2 ? ' stderr' : '');  // a line of standard error
    const g = svg('g', { class: 'event ' + kind, tabindex: e === rover ? '0' : '-1', role: 'button',
      'data-id': String(e.id),
      'aria-label': derived.threadOf(e.tid).name + ', ' + dom.ms(e.start) +
        (e.end > e.start ? ' to ' + dom.ms(e.end) : '') + ': ' + e.label +
        (place ? '; line ' + place : '; no line of the program') });
    const cx = x(e.start);
    const cy = laneY(e.tid);
    if (e.kind === 'join') {
      g.append(svg('rect', { x: cx, y: cy - 6, width: Math.max(x(e.end) - cx, 5), height: 12, rx: 2 }));
    } else if (e.kind === 'block') {
      drawWait(g, e, cx, cy);
    } else if (e.kind === 'woken') {
      g.append(svg('circle', { cx: cx, cy: cy, r: 4.5 }));
    } else if (e.kind === 'create' || e.kind === 'refused' || e.kind === 'fork') {
      g.append(svg('path', { d: 'M' + (cx - 6) + ',' + (cy + 6) + ' L' + cx + ',' + (cy - 7) + ' L' +
        (cx + 6) + ',' + (cy + 6) + ' z' }));
    } else if (e.kind === 'write') {
      g.append(svg('path', { d: 'M' + cx + ',' + (cy - 7) + ' L' + (cx + 6) + ',' + cy + ' L' + cx + ',' +
        (cy + 7) + ' L' + (cx - 6) + ',' + cy + ' z' }));
    } else {
      g.append(svg('rect', { x: cx - 5.5, y: cy - 5.5, width: 11, height: 11 }));
    }
    g.append(svg('title', { text: g.getAttribute('aria-label') }));
    return g;
  }

  // Marks too close together to tell apart, of one kind in one lane: one
  // mark from the first to the last, which says how many it holds and
  // stands for the first; zooming in draws them apart.
  function drawMerged(members) {
    const first = members[0];
    const end = members.reduce(function (at, e) { return Math.max(at, e.end); }, first.start);
    const g = svg('g', { class: 'event merged ' + first.kind + (first.fd === 2 ? ' stderr' : ''),
      tabindex: members.indexOf(rover) !== -1 ? '0' : '-1', role: 'button', 'data-id': String(first.id), 'data-count': String(members.length),
      'aria-label': derived.threadOf(first.tid).name + ', ' + dom.ms(first.start) + ' to ' + dom.ms(end) + ': ' +
        members.length + ' events too close together to draw apart here, the first ' + first.label +
        '; zoom in to see each' });
    const cy = laneY(first.tid);
    g.append(svg('rect', { x: x(first.start) - 6, y: cy - 6, width: x(end) - x(first.start) + 12, height: 12, rx: 6 }));
    g.append(svg('title', { text: g.getAttribute('aria-label') }));
    return g;
  }
  // The marks visible.js finds: in the window, or the focus and selection.
  function drawMarks(plot, alone) {
    drawn.length = 0;
    marks.clear();
    visible.marks(x, alone, [...alone]).forEach(function (group) {
      if (folded(group[0].tid)) return;
      const g = group.length > 1 ? drawMerged(group) : drawMark(group[0]);
      if (!visible.crosses(group[0].start, group[0].end)) g.classList.add('outside');
      if (!group.some(state.shown)) g.classList.add('faded');
      drawn.push([g, group]);
      group.forEach(function (e) { marks.set(e.id, g); });
      plot.append(g);
    });
  }

  // Draws the window anew, to the pane's width, with the event shown (if
  // any) drawn alone. The marks are new elements: the one that had the
  // keyboard's focus gets it back.
  function draw(shown) {
    const focused = eventOf(document.activeElement);
    width = Math.max(layout.lanePane.clientWidth, 480);
    const height = axisHeight + rowOf.filter(function (row) { return row !== null; }).length * laneHeight + 8;
    dom.setAll(lanes, { width: width, height: height, viewBox: '0 0 ' + width + ' ' + height,
      'data-from': String(view.from), 'data-to': String(view.to) });
    const plot = svg('g', { 'clip-path': 'url(#plot)' });
    lanes.replaceChildren(drawDefs(height), drawAxis(height), plot);
    drawThreads(plot);
    drawCounts(plot);
    drawArrows(plot);
    if (!rover || !state.shown(rover) || folded(rover.tid)) rover = derived.events.find(state.shown) || null;
    drawMarks(plot, new Set([focused, shown, state.selection.event, rover].filter(Boolean)));
    cursorLine = svg('line', { x1: 0, x2: 0, y1: axisHeight - 4, y2: height, class: 'cursor' });
    plot.append(cursorLine);
    moveCursor(state.now());
    markSelection();
    if (focused && marks.has(focused.id)) marks.get(focused.id).focus({ preventScroll: true });
  }

  // Draws anew where the pane is no longer as wide as the lanes.
  function fit() {
    if (Math.max(layout.lanePane.clientWidth, 480) !== width) draw();
  }

  function moveCursor(now) {
    dom.setAll(cursorLine, { x1: x(now), x2: x(now) });
  }

  // The selected event, or every event of the selected line: a merged
  // mark is a hit where one of its events is.
  function markSelection() {
    const selected = state.selection.event;
    const hits = new Set(derived.eventsOfLine.get(state.selection.line) || []);
    drawn.forEach(function (mark) {
      mark[0].classList.toggle('selected', mark[1].indexOf(selected) !== -1);
      mark[0].classList.toggle('hit', mark[1].some(function (e) { return hits.has(e); }));
    });
  }

  // The event whose mark holds node, if one does: a merged mark's first.
  function eventOf(node) {
    const mark = node && lanes.contains(node) ? node.closest('.event') : null;
    return mark ? derived.events[Number(mark.getAttribute('data-id'))] : null;
  }
  // The event's own mark: where it is not drawn alone (outside the window,
  // or merged), the window is drawn anew with it, moved to it where it
  // was outside.
  function markOf(e) {
    const mark = marks.get(e.id);
    if (mark && !mark.matches('.merged, .outside')) return mark;
    const span = view.to - view.from;
    if (!visible.crosses(e.start, e.end)) state.pan(e.start - span / 2, span);
    draw(e);
    return marks.get(e.id);
  }
  // Folds away each lane with no event the search shows, and draws anew.
  function fold() {
    const hasShown = new Set();
    derived.events.forEach(function (e) { if (state.shown(e)) hasShown.add(e.tid); });
    let row = 0;
    rowOf = derived.lanes.map(function (lane) {
      const kept = !state.filter.matches || lane.tids.some(function (tid) { return hasShown.has(tid); });
      return kept ? row++ : null;
    });
    draw();
  }
  // The mark of e is the one Tab comes to, drawn alone where the window has
  // none of its own for it (the window stays); focusMark brings it into the
  // window and focuses it.
  function rove(e) {
    if (folded(e.tid)) return;
    if (rover && marks.has(rover.id)) marks.get(rover.id).setAttribute('tabindex', '-1');
    rover = e;
    // A merged mark stands for its first event.
    const mark = marks.get(e.id);
    if (mark && (!mark.matches('.merged') || eventOf(mark) === e)) mark.setAttribute('tabindex', '0');
    else draw();
  }
  function focusMark(e, options) {
    if (folded(e.tid)) return;
    const mark = markOf(e);
    rove(e);
    if (mark) mark.focus(options);
  }

  return {
    draw: draw, fit: fit, moveCursor: moveCursor, markSelection: markSelection, eventOf: eventOf, markOf: markOf,
    rove: rove, focusMark: focusMark, fold: fold, folded: folded,
    timeAtClient: timeAtClient, usPerPixel: usPerPixel,
  };
}());
