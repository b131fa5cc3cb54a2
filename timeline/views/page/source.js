// SPDX-License-Identifier: MIT
// The source pane: the program's files, line by line, a line that made
// events a button. Made once; a selection marks one line.
/* exported sourceView */
const sourceView = (function () {
  'use strict';

  const el = dom.el;
  const run = state.run;
  const pane = layout.sourcePane;
  const lineOf = new Map();  // "file:line" -> its <li>
  const keyOf = new Map();  // and back
  let current = null;

  // The lines of a file: as many as it has, or as the events name where
  // the file was not found.
  function lineCount(file, lines) {
    let count = lines.length;
    derived.eventsOfLine.forEach(function (made, key) {
      const colon = key.lastIndexOf(':');
      if (key.slice(0, colon) === file) count = Math.max(count, Number(key.slice(colon + 1)));
    });
    return count;
  }
  // A line that made events is a button, named by what it shows (its
  // number and text) and then by how many events it made.
  function drawLine(file, n, text) {
    const key = file + ':' + n;
    const made = derived.eventsOfLine.get(key) || [];
    const parts = [el('span', { class: 'number', text: String(n) }), el('code', { text: text })];
    const li = el('li', { id: 'line-' + lineOf.size, 'data-line': String(n) });
    if (made.length) {
      li.classList.add('made');
      li.append(el('button', { type: 'button' }, parts.concat(el('span', { class: 'unseen',
        text: ', line ' + n + ' made ' + made.length + ' event' + (made.length > 1 ? 's' : '') }))));
    } else {
      li.append.apply(li, parts);
    }
    lineOf.set(key, li);
    keyOf.set(li, key);
    return li;
  }

  const files = Object.keys(run.sources);
  if (files.length === 0) {
    pane.append(el('p', {
      class: 'hint',
      text: 'This trace has no stacks (strace -k), so no event has a line of its own.',
    }));
  }
  files.forEach(function (file) {
    const text = run.sources[file];
    const list = el('ol', { class: 'code', 'aria-label': file });
    const lines = text ? text.replace(/\n$/, '').split('\n') : [];
    const count = lineCount(file, lines);
    for (let n = 1; n <= count; ++n) list.append(drawLine(file, n, n <= lines.length ? lines[n - 1] : ''));
    pane.append(el('h2', { text: file + (text ? '' : ' (not found: lines by number only)') }), list);
  });

  // Marks the line (none for null) and scrolls the source alone to it,
  // never the page under the reader.
  function showLine(key) {
    if (current) {
      current.removeAttribute('aria-current');
      current.classList.remove('current');
    }
    current = lineOf.get(key) || null;
    if (!current) return;
    current.setAttribute('aria-current', 'true');
    current.classList.add('current');
    const box = pane.getBoundingClientRect();
    const row = current.getBoundingClientRect();
    pane.scrollTop += row.top - box.top - box.height / 2;
  }

  // The key of the line that holds node, if it is one that made events.
  function lineAt(node) {
    const li = node.closest('li.made');
    return li && pane.contains(li) ? keyOf.get(li) : null;
  }

  return { showLine: showLine, lineAt: lineAt };
}());
