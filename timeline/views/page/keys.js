// SPDX-License-Identifier: MIT
// The keys: where an arrow key goes from an event (along its thread, or to
// the thread above or below), and the list of every key, a dialog that ?
// opens and Escape closes, the focus going back where it was.
/* exported keys */
const keys = (function () {
  'use strict';

  const el = dom.el;
  const events = derived.events;
  const lanes = derived.lanes;
  // Each lane's events, in time order: a thread's, or a group's.
  const eventsOfLane = lanes.map(function () { return []; });
  events.forEach(function (e) { eventsOfLane[derived.laneOf.get(e.tid)].push(e); });

  // The next (step 1) or previous (-1) event on e's lane that shows, or
  // its first or last (Home, End); null past either end.
  function along(e, step, end) {
    const list = eventsOfLane[derived.laneOf.get(e.tid)].filter(state.shown);
    if (end) return list.length ? list[step > 0 ? list.length - 1 : 0] : null;
    const at = list.indexOf(e);
    return list[at + step] || null;
  }
  // The event nearest in time to e on the next lane above (step -1) or
  // below (1) that has one that shows.
  function across(e, step) {
    for (let k = derived.laneOf.get(e.tid) + step; k >= 0 && k < lanes.length; k += step) {
      let best = null;
      eventsOfLane[k].forEach(function (c) {
        if (state.shown(c) && (!best || Math.abs(c.start - e.start) < Math.abs(best.start - e.start))) best = c;
      });
      if (best) return best;
    }
    return null;
  }
  // Where a key goes in the lanes from e, or null where it goes nowhere.
  function fromEvent(e, key) {
    switch (key) {
    case 'ArrowRight': return along(e, 1, false);
    case 'ArrowLeft': return along(e, -1, false);
    case 'End': return along(e, 1, true);
    case 'Home': return along(e, -1, true);
    case 'ArrowDown': return across(e, 1);
    case 'ArrowUp': return across(e, -1);
    default: return null;
    }
  }

  // Every key, by where it works: the keys, and what they do.
  const table = [
    ['Anywhere', [
      [['Tab', 'Shift+Tab'], 'the next or previous pane or control'],
      [['Space'], 'play or pause the replay (outside the search box and the buttons)'],
      [[',', '.'], 'the previous or the next event: the cursor goes to it and selects it'],
      [['+', '-'], 'zoom in and out'],
      [['0'], 'the whole run'],
      [['/'], 'to the search box'],
      [['?'], 'this list of keys'],
      [['Escape'], 'close this list; in the search box, clear it'],
    ]],
    ['In the lanes', [
      [['←', '→'], 'the previous or next event of the thread'],
      [['↑', '↓'], 'the event nearest in time on the thread above or below'],
      [['Home', 'End'], 'the thread\'s first or last event'],
      [['Enter'], 'select the event'],
    ]],
    ['In the source', [
      [['↑', '↓'], 'the previous or next line that made events'],
      [['Home', 'End'], 'the first or last such line'],
      [['Enter'], 'select the line and every event it made'],
    ]],
  ];
  const close = el('button', { type: 'button', class: 'close', text: 'Close' });
  const dialog = el('dialog', { id: 'keys', 'aria-labelledby': 'keys-title' },
    [el('h2', { id: 'keys-title', text: 'Keys' })].concat(table.map(function (group) {
      return el('section', {}, [el('h3', { text: group[0] }), el('dl', {}, group[1].reduce(function (all, row) {
        const names = row[0].map(function (name) { return el('kbd', { text: name }); });
        return all.concat([el('dt', {}, names), el('dd', { text: row[1] })]);
      }, []))]);
    }), [close]));
  document.body.append(dialog);
  let back = null;  // what had the focus
  close.addEventListener('click', function () { dialog.close(); });
  // The close event comes a task later: by then the reader may have moved
  // the focus on, which it leaves where it is.
  dialog.addEventListener('close', function () {
    const lost = document.activeElement === document.body || dialog.contains(document.activeElement);
    if (back && back.isConnected && lost) back.focus();
    back = null;
  });
  function openHelp() {
    if (dialog.open) return;
    back = document.activeElement;
    dialog.showModal();
    close.focus();
  }

  return { fromEvent: fromEvent, openHelp: openHelp, dialog: dialog };
}());
