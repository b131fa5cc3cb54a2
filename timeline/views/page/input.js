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

  function selectEvent(e) {
    state.selectEvent(e);
    lanesView.markSelection();
    detailsView.showEvent(e);
    sourceView.showLine(dom.place(e.origin) || null);
  }
  function selectLine(key) {
    state.selectLine(key);
    lanesView.markSelection();
    sourceView.showLine(key);
    detailsView.showLine(key);
  }
  function setNow(us) {
    state.setNow(us);
    replayView.show(state.now());
    lanesView.moveCursor(state.now());
  }

  // ---- The marks: a click or the focus selects; the arrow keys move
  // through the events in time order.
  lanes.addEventListener('click', function (event) {
    const e = lanesView.eventOf(event.target);
    if (e) selectEvent(e);
  });
  // On the pane, not the svg: Chromium lets an SVG element with a focus
  // listener take the focus itself, from a click on its background.
  layout.lanePane.addEventListener('focusin', function (event) {
    // A mark given its focus back after a redraw is the selection already.
    const e = lanesView.eventOf(event.target);
    if (e && e !== state.selection.event) selectEvent(e);
  });
  lanes.addEventListener('keydown', function (event) {
    const e = lanesView.eventOf(event.target);
    const move = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!e || !move) return;
    event.preventDefault();
    lanesView.markOf(events[Math.min(Math.max(e.id + move, 0), events.length - 1)]).focus();
  });

  // ---- The details: a wait's wake, a wake's wait, selected by its button;
  // its mark takes the focus, for the arrow keys to go on from there.
  layout.details.addEventListener('click', function (event) {
    const button = event.target.closest('button[data-event]');
    if (!button) return;
    const e = events[Number(button.getAttribute('data-event'))];
    selectEvent(e);
    lanesView.markOf(e).focus({ preventScroll: true });
  });

  // ---- The window: wheel and + and - zoom, a drag pans, a double-click
  // shows the whole run.
  function zoom(factor, around) {
    state.zoom(factor, around);
    lanesView.draw();
  }
  lanes.addEventListener('wheel', function (event) {
    event.preventDefault();
    zoom(event.deltaY > 0 ? 1.25 : 0.8, lanesView.timeAtClient(event.clientX));
  }, { passive: false });
  let dragging = null;
  lanes.addEventListener('pointerdown', function (event) {
    if (event.target.closest('.event')) return;
    dragging = { x: event.clientX, from: state.view.from, span: state.view.to - state.view.from };
    lanes.setPointerCapture(event.pointerId);
  });
  lanes.addEventListener('pointermove', function (event) {
    if (!dragging) return;
    state.pan(dragging.from - (event.clientX - dragging.x) * lanesView.usPerPixel(dragging.span), dragging.span);
    lanesView.draw();
  });
  lanes.addEventListener('pointerup', function () { dragging = null; });
  lanes.addEventListener('dblclick', function () {
    state.showWhole();
    lanesView.draw();
  });
  document.addEventListener('keydown', function (event) {
    if (event.target === cursor) return;
    if (event.key === '+' || event.key === '=') zoom(0.8);
    else if (event.key === '-') zoom(1.25);
  });
  // The pane's width, not only the window's, changes as the page beside
  // it grows (the console fills, a scroll bar comes).
  new ResizeObserver(lanesView.fit).observe(layout.lanePane);

  // ---- The source: a line that made events selects them, by click or by
  // Enter or Space.
  layout.sourcePane.addEventListener('click', function (event) {
    const key = sourceView.lineAt(event.target);
    if (key) selectLine(key);
  });
  layout.sourcePane.addEventListener('keydown', function (event) {
    const key = sourceView.lineAt(event.target);
    if (!key || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    selectLine(key);
  });

  // ---- The replay: the cursor, the previous and the next event, Play and
  // Pause at a speed.
  cursor.addEventListener('input', function () { setNow(Number(cursor.value)); });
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

  lanesView.draw();
  setNow(0);
}());
