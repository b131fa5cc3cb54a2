// SPDX-License-Identifier: MIT
// The replay at the cursor: the clock, each thread's state and line, and
// what the program had printed. A row per thread, made once; the cursor
// changes their text and the console's length.
/* exported replayView */
const replayView = (function () {
  'use strict';

  const el = dom.el;
  const cursor = layout.cursor;
  const consoleList = layout.consoleList;
  // A row per lane: a thread's, or a group's counts.
  const rows = derived.lanes.map(function (lane) {
    const row = { thread: lane.group ? null : derived.threadOf(lane.tids[0]), lane: lane, tr: null,
      state: el('td'), line: el('td') };
    const name = el('th', { text: lane.name });
    // A thread's colour, the same as its mark in the source.
    if (row.thread) {
      name.prepend(el('span', { class: 'dot', style: 'background: ' + sourceView.colourOf.get(row.thread.tid) }));
    }
    row.tr = el('tr', {}, [name, row.state, row.line]);
    layout.stateBody.append(row.tr);
    return row;
  });

  function showStates(now) {
    const lineOfThread = new Map();
    rows.forEach(function (row) {
      if (!row.thread) {
        const counts = derived.groupAt(row.lane, now);
        row.state.textContent = counts.alive + ' alive, ' + counts.ended + ' ' + state.word('ended') + ', ' +
          counts.unmade + ' ' + state.word('unmade');
        return;
      }
      row.state.textContent = derived.stateAt(row.thread, now);
      const alive = now >= (row.thread.created || 0) && now < derived.endOf.get(row.thread.tid);
      const origin = derived.lineAt(row.thread, now);
      lineOfThread.set(row.thread, alive && origin ? dom.place(origin) : '');
      // A thread in a wait is on the wait's line: the row says which call.
      const wait = derived.waitAt(row.thread, now);
      row.tr.classList.toggle('waiting', Boolean(wait));
      row.line.textContent = origin ? 'line ' + origin.line + (wait ? ', ' + wait.code : '') : '';
      if (origin) row.line.setAttribute('title', dom.place(origin));
      else row.line.removeAttribute('title');
    });
    sourceView.showThreads(lineOfThread);
  }
  // Only the lines printed since the last frame, or those taken back.
  function showConsole(now) {
    const printed = derived.printedCount(now);
    while (consoleList.children.length > printed) consoleList.lastElementChild.remove();
    for (let k = consoleList.children.length; k < printed; ++k) {
      const e = derived.writes[k];
      // A line of standard error is marked so.
      consoleList.append(el('li', e.fd === 2 ? { text: e.text, class: 'stderr' } : { text: e.text }));
    }
  }

  function show(now) {
    cursor.value = String(now);
    layout.clock.textContent = dom.ms(now);
    cursor.setAttribute('aria-valuetext', dom.ms(now));
    showStates(now);
    showConsole(now);
  }

  return { show: show };
}());
