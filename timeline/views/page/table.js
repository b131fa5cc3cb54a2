// SPDX-License-Identifier: MIT
// The lanes as a table a screen reader can walk: a row per event of the
// window, in time order (thread, time, what, line), its "what" a button
// that selects the event. Made only while the table is open, anew for each
// new window, a page of rows at a time: a run of a thousand threads has
// thousands of events, and a page that made them all would be slow to open.
/* exported tableView */
const tableView = (function () {
  'use strict';

  const el = dom.el;
  const ms = dom.ms;
  const view = state.view;
  const box = layout.eventsTable;
  const pageRows = 200;
  const rowOf = new Map();  // event id -> its row, while it is shown
  let inView = [];

  const caption = el('caption');
  const body = el('tbody');
  const table = el('table', { class: 'event-table' }, [caption,
    el('thead', {}, [el('tr', {}, ['thread', 'time', 'what', 'line'].map(function (name) {
      return el('th', { scope: 'col', text: name });
    }))]), body]);
  const more = el('button', { type: 'button', class: 'more', hidden: '' });
  // Scrolled in a box of its own, so that the replay stays in sight.
  const rows = el('div', { class: 'rows' }, [table]);
  box.append(rows, more);

  // A path may break after each slash, and nowhere else.
  function breakable(path) {
    const parts = [];
    path.split('/').forEach(function (part, k) {
      if (k) parts.push('/', el('wbr'));
      parts.push(part);
    });
    return parts;
  }
  function row(e) {
    const place = dom.place(e.origin);
    return el('tr', {}, [
      el('td', { text: derived.threadOf(e.tid).name }),
      el('td', { text: ms(e.start) + (e.end > e.start ? ' to ' + ms(e.end) : '') }),
      el('td', {}, [el('button', { type: 'button', class: 'goto', 'data-event': String(e.id), text: e.label })]),
      el('td', {}, place ? breakable(place) : ['none of the program']),
    ]);
  }

  // The next page of the window's rows.
  function showMore() {
    inView.slice(rowOf.size, rowOf.size + pageRows).forEach(function (e) {
      const tr = row(e);
      rowOf.set(e.id, tr);
      body.append(tr);
    });
    const left = inView.length - rowOf.size;
    caption.textContent = (left ? rowOf.size + ' shown of the ' : 'The ') + inView.length + ' event' +
      (inView.length === 1 ? '' : 's') + ' from ' + ms(view.from) + ' to ' + ms(view.to);
    more.hidden = left === 0;
    more.textContent = 'Show ' + Math.min(left, pageRows) + ' more of the ' + left + ' left';
  }

  // The selected event's row, or the selected line's: marked, and shown
  // where it is in the window but beyond the rows made.
  function markSelection() {
    if (!box.open) return;
    const selected = state.selection.event;
    const hits = new Set(derived.eventsOfLine.get(state.selection.line) || []);
    const at = selected ? inView.indexOf(selected) : -1;
    while (at >= rowOf.size) showMore();
    inView.forEach(function (e) {
      const tr = rowOf.get(e.id);
      if (!tr) return;
      tr.classList.toggle('selected', e === selected);
      tr.classList.toggle('hit', hits.has(e));
      if (e === selected) tr.setAttribute('aria-current', 'true');
      else tr.removeAttribute('aria-current');
    });
    if (at >= 0) inSight(rowOf.get(selected.id));
  }
  // Scrolls the table's box alone to the row, where it is out of sight.
  function inSight(tr) {
    const frame = rows.getBoundingClientRect();
    const row = tr.getBoundingClientRect();
    if (row.top < frame.top || row.bottom > frame.bottom) rows.scrollTop += row.top - frame.top - frame.height / 2;
  }

  // The window's events anew, where the table is open: those whose time
  // meets the window's.
  function update() {
    if (!box.open) return;
    inView = derived.events.filter(function (e) { return e.end >= view.from && e.start <= view.to; });
    rowOf.clear();
    body.replaceChildren();
    showMore();
    markSelection();
  }

  return { update: update, showMore: showMore, markSelection: markSelection, table: table, more: more };
}());
