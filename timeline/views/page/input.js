// SPDX-License-Identifier: MIT
// The reader's hands: pointer, wheel, keys and buttons, turned into changes
// of the state and the least drawing each needs. A new window draws the
// lanes anew; a selection marks; a cursor move moves the cursor and the
// replay. One listener per pane and kind of input, none on a mark or line:
// the marks are drawn anew at every zoom.
(function () {
  'use strict';

  const lanes = layout.lanes;
  const cursor = layout.cursor;
  const run = state.run;
  const events = derived.events;

  // A selection by the reader is a new entry of the history; one that a
  // link asks for (quiet) is not.
  function selectEvent(e, quiet) {
    state.selectEvent(e);
    lanesView.rove(e);
    lanesView.markSelection();
    tableView.markSelection();
    detailsView.showEvent(e);
    sourceView.showLine(dom.place(e.origin) || null);
    if (!quiet) link.save(true);
  }
  function selectLine(key, quiet) {
    state.selectLine(key);
    lanesView.markSelection();
    tableView.markSelection();
    sourceView.showLine(key);
    detailsView.showLine(key);
    if (!quiet) link.save(true);
  }
  function selectNothing() {
    state.selectEvent(null);
    lanesView.markSelection();
    sourceView.showLine(null);
    layout.details.replaceChildren(dom.el('p', { class: 'hint', text: 'No event selected.' }));
  }
  function setNow(us) {
    state.setNow(us);
    replayView.show(state.now());
    lanesView.moveCursor(state.now());
  }

  // ---- The marks: a click or Enter selects; the arrow keys, Home and End
  // select the event they go to (keys.js), whose mark takes the focus.
  lanes.addEventListener('click', function (event) {
    const e = lanesView.eventOf(event.target);
    if (e) selectEvent(e);
  });
  lanes.addEventListener('keydown', function (event) {
    const e = lanesView.eventOf(event.target);
    if (!e || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      selectEvent(e);
      return;
    }
    const to = keys.fromEvent(e, event.key);
    if (!to) return;
    event.preventDefault();
    selectEvent(to);
    lanesView.focusMark(to);
  });

  // ---- The details: a wait's wake, a wake's wait, selected by its button;
  // its mark takes the focus, for the arrow keys to go on from there.
  layout.details.addEventListener('click', function (event) {
    const button = event.target.closest('button[data-event]');
    if (!button) return;
    const e = events[Number(button.getAttribute('data-event'))];
    selectEvent(e);
    lanesView.focusMark(e, { preventScroll: true });
  });

  // ---- The events' table: a row's button selects its event; opened, and
  // at each new window, it shows the window's events.
  layout.eventsTable.addEventListener('click', function (event) {
    const button = event.target.closest('button[data-event]');
    if (button) selectEvent(events[Number(button.getAttribute('data-event'))]);
    else if (event.target === tableView.more) tableView.showMore();
  });
  layout.eventsTable.addEventListener('toggle', tableView.update);
  function drawWindow() {
    lanesView.draw();
    tableView.update();
  }

  // ---- The window: wheel and + and - zoom, a drag pans, a double-click
  // shows the whole run.
  function zoom(factor, around) {
    state.zoom(factor, around);
    drawWindow();
    link.save();
  }
  lanes.addEventListener('wheel', function (event) {
    event.preventDefault();
    zoom(event.deltaY > 0 ? 1.25 : 0.8, lanesView.timeAtClient(event.clientX));
  }, { passive: false });
  let dragging = null;
  // The cursor's line, taken within a few pixels, drags the cursor instead.
  lanes.addEventListener('pointerdown', function (event) {
    if (event.target.closest('.event')) return;
    const line = lanes.querySelector('.cursor').getBoundingClientRect();
    dragging = { x: event.clientX, from: state.view.from, span: state.view.to - state.view.from,
      cursor: Math.abs(event.clientX - (line.left + line.width / 2)) <= 6 };
    lanes.setPointerCapture(event.pointerId);
  });
  lanes.addEventListener('pointermove', function (event) {
    if (!dragging) return;
    if (dragging.cursor) {
      setNow(Math.round(lanesView.timeAtClient(event.clientX)));
      return;
    }
    state.pan(dragging.from - (event.clientX - dragging.x) * lanesView.usPerPixel(dragging.span), dragging.span);
    drawWindow();
  });
  lanes.addEventListener('pointerup', function () {
    if (dragging) link.save();
    dragging = null;
  });
  function showWhole() {
    state.showWhole();
    drawWindow();
    link.save();
  }
  lanes.addEventListener('dblclick', showWhole);
  // The pane's width, not only the window's, changes as the page beside
  // it grows (the console fills, a scroll bar comes).
  new ResizeObserver(lanesView.fit).observe(layout.lanePane);

  // ---- The source: a line that made events selects them, by click or by
  // Enter; the arrow keys, Home and End go from line to line.
  layout.sourcePane.addEventListener('click', function (event) {
    const key = sourceView.lineAt(event.target);
    if (key) selectLine(key);
  });
  layout.sourcePane.addEventListener('keydown', function (event) {
    const key = sourceView.lineAt(event.target);
    const step = { ArrowDown: 1, ArrowUp: -1, Home: 0, End: 0 }[event.key];
    if (!key || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter') selectLine(key);
    else if (step !== undefined) sourceView.moveFocus(event.target, step, event.key === 'End');
    else return;
    event.preventDefault();
  });

  // ---- The replay: the cursor, the previous and the next event, Play and
  // Pause at a speed.
  cursor.addEventListener('input', function () { setNow(Number(cursor.value)); });
  cursor.addEventListener('change', function () { link.save(); });
  // To an event, selected; past the first or the last, to the run's start
  // or end.
  function stepTo(e, otherwise) {
    setNow(e ? e.start : otherwise);
    if (e) selectEvent(e);
  }
  function stepNext() {
    const now = state.now();
    stepTo(events.find(function (e) { return e.start > now; }), run.end);
  }
  function stepBack() {
    const now = state.now();
    let last = null;
    events.forEach(function (e) { if (e.start < now) last = e; });
    stepTo(last, 0);
  }
  layout.step.addEventListener('click', stepNext);
  layout.back.addEventListener('click', stepBack);
  let playing = null;
  const runMillis = 12000;  // the whole run, played at 1×
  // How far the cursor goes in a millisecond: at real time, a millisecond.
  function usPerMs() {
    const speed = layout.speed.value;
    return speed === 'real' ? 1000 : run.end / runMillis * Number(speed);
  }
  function stop() {
    playing = null;
    layout.play.textContent = 'Play';
    link.save();
  }
  function playOrPause() {
    if (playing !== null) {
      stop();
      return;
    }
    if (state.now() >= run.end) setNow(0);
    layout.play.textContent = 'Pause';
    let last = performance.now();
    playing = function frame(time) {
      if (playing === null) return;
      const next = state.now() + Math.max(time - last, 0) * usPerMs();
      last = time;
      setNow(Math.round(next));
      if (state.now() >= run.end) stop();
      else requestAnimationFrame(playing);
    };
    requestAnimationFrame(playing);
  }
  layout.play.addEventListener('click', playOrPause);

  // ---- The keys of the whole page, but where a control takes them
  // itself: the search box every key, a button or a list Space.
  function typing(node) {
    return node.matches('input[type="search"], input[type="text"], textarea') ||
      node.closest('dialog') !== null;
  }
  function pressable(node) { return node.matches('button, select, summary, a[href]'); }
  const pageKeys = {
    ' ': function (target) { if (pressable(target)) return false; playOrPause(); return true; },
    ',': stepBack,
    '.': stepNext,
    '+': function () { zoom(0.8); },
    '=': function () { zoom(0.8); },
    '-': function () { zoom(1.25); },
    '0': showWhole,
    '/': function () { layout.search.focus(); },
    '?': keys.openHelp,
  };
  document.addEventListener('keydown', function (event) {
    const act = pageKeys[event.key];
    if (!act || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented || typing(event.target)) return;
    // The cursor's own keys move it; these are not among them.
    if (act(event.target) === false) return;
    event.preventDefault();
  });
  layout.help.addEventListener('click', keys.openHelp);

  // ---- The search: each change filters; Escape (the box's own) clears.
  layout.search.addEventListener('input', function () {
    searchView.apply(layout.search.value);
    link.save();
  });

  // ---- A link: the page opened with a hash, Back and Forward, a hash
  // edited, each shows the moment it holds. Back to where no selection
  // was, none.
  function restore() {
    const moment = link.read(location.hash);
    if (moment && moment.from !== null && moment.to !== null) {
      state.setView(moment.from, moment.to);
      drawWindow();
    }
    searchView.apply(moment && moment.query !== null ? moment.query : '');
    if (moment && moment.event) selectEvent(moment.event, true);
    else if (moment && moment.line) selectLine(moment.line, true);
    else selectNothing();
    setNow(moment && moment.now !== null ? moment.now : state.now());
  }
  window.addEventListener('popstate', restore);
  window.addEventListener('hashchange', function () {
    if (location.hash !== link.hash()) restore();
  });

  lanesView.draw();
  setNow(0);
  if (link.read(location.hash)) restore();
}());
