// SPDX-License-Identifier: MIT
// The source pane: the program's files, line by line, a line that made
// events a button. Made once; a selection marks one line, the replay each
// live thread's line with the thread's name. The lines that made events
// are one stop of the Tab key: the arrow keys go from one to the next.
/* exported sourceView */
const sourceView = (function () {
  'use strict';

  const el = dom.el;
  const run = state.run;
  const pane = layout.sourcePane;
  const lineOf = new Map();  // "file:line" -> its <li>
  const keyOf = new Map();  // and back
  let current = null;
  let rover = null;  // the line that takes the focus from Tab
  // A colour per thread, dark enough for white text on it, in the order
  // the threads were made.
  const palette = ['#1f4e9c', '#a3367a', '#1d6b3a', '#8a4b00', '#5b3a9e', '#9c1c1c', '#00626b', '#4a4a4a'];
  const colourOf = new Map(derived.threads.map(function (t, k) { return [t.tid, palette[k % palette.length]]; }));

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
      const button = el('button', { type: 'button' }, parts.concat(el('span', { class: 'unseen',
        text: ', line ' + n + ' made ' + made.length + ' event' + (made.length > 1 ? 's' : '') })));
      button.tabIndex = rover ? -1 : 0;
      if (!rover) rover = button;
      li.append(button);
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

  // The line that Tab comes to is the last one marked or moved to: its
  // button.
  function rove(li) {
    if (rover) rover.tabIndex = -1;
    rover = li.querySelector('button') || li;
    rover.tabIndex = 0;
  }
  // The next (step 1) or previous (-1) line that made events, from node's;
  // the first or last for Home and End (step 0 with last).
  const made = Array.from(pane.querySelectorAll('li.made'));
  function moveFocus(node, step, last) {
    const at = made.indexOf(node.closest('li.made'));
    const to = step === 0 ? (last ? made.length - 1 : 0) : Math.min(Math.max(at + step, 0), made.length - 1);
    if (!made[to]) return;
    rove(made[to]);
    rover.focus();
  }

  // Marks the line (none for null) and scrolls the source alone to it,
  // never the page under the reader.
  function showLine(key) {
    if (current) {
      current.removeAttribute('aria-current');
      current.classList.remove('current');
    }
    current = lineOf.get(key) || null;
    if (!current) return;
    if (current.classList.contains('made')) rove(current);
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

  // Each live thread's line, marked with its name in its colour:
  // lineOfThread maps a thread to its line's key, '' where it is on none or
  // not alive. A mark moves only when its thread's line changes. A thread
  // whose line is scrolled out of the pane is named at its top (the top is
  // in the window, its bottom may not be), so that every thread is seen.
  const here = new Map();  // tid -> its mark
  const offscreen = el('div', { class: 'offscreen', 'aria-hidden': 'true' }, [el('div')]);
  pane.prepend(offscreen);
  function showThreads(lineOfThread) {
    lineOfThread.forEach(function (key, t) {
      let mark = here.get(t.tid);
      const li = lineOf.get(key);
      if (!li) {
        if (mark) mark.remove();
        return;
      }
      if (!mark) {
        mark = el('span', { class: 'here', 'data-thread': t.name, text: t.name });
        mark.style.background = colourOf.get(t.tid);
        here.set(t.tid, mark);
      }
      let marks = li.querySelector('.threads');
      if (!marks) {
        marks = el('span', { class: 'threads' });
        li.append(marks);
      }
      if (mark.parentNode !== marks) marks.append(mark);
    });
    pane.querySelectorAll('.threads:empty').forEach(function (node) { node.remove(); });
    showOffscreen();
  }
  // The names of the threads whose marks are out of the pane's view, with
  // an arrow toward them and their line's number; made anew only where
  // they change.
  function showOffscreen() {
    const top = pane.scrollTop;
    const bottom = top + pane.clientHeight;
    const out = [];
    here.forEach(function (mark) {
      const li = mark.isConnected && mark.closest('li');
      if (!li) return;
      const y = li.offsetTop;
      const arrow = y < top ? '↑ ' : y + li.offsetHeight > bottom ? '↓ ' : null;
      if (arrow) out.push({ mark: mark, text: arrow + mark.textContent + ', line ' + li.getAttribute('data-line') });
    });
    const text = out.map(function (o) { return o.text; }).join('; ');
    if (offscreen.getAttribute('data-shown') === text) return;
    offscreen.setAttribute('data-shown', text);
    offscreen.firstChild.replaceChildren.apply(offscreen.firstChild, out.map(function (o) {
      const tag = el('span', { class: 'here', text: o.text });
      tag.style.background = o.mark.style.background;
      return tag;
    }));
  }
  pane.addEventListener('scroll', showOffscreen, { passive: true });

  return { showLine: showLine, lineAt: lineAt, moveFocus: moveFocus, showThreads: showThreads, colourOf: colourOf };
}());
