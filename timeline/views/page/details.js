// SPDX-License-Identifier: MIT
// The details of the selection: an event's thread, time, line and stack,
// or a line's events.
/* exported detailsView */
const detailsView = (function () {
  'use strict';

  const el = dom.el;
  const ms = dom.ms;
  const details = layout.details;

  // A button that selects another event: the wake of a wait, the wait of
  // a wake. The pane's one listener (input.js) follows it.
  function goTo(e, words) {
    const place = dom.place(e.origin);
    return el('button', { type: 'button', class: 'goto', 'data-event': String(e.id),
      text: words + ': ' + derived.threadOf(e.tid).name + ', at ' + ms(e.start) + (place ? ', line ' + place : '') });
  }
  // What a wait was in and how it ended, and who woke it; what a wake ended.
  function waitParts(e) {
    if (e.kind === 'block') {
      const parts = [el('p', {
        text: 'In ' + e.call + (e.object ? ' on ' + e.object : '') +
          (e.syscall && e.syscall !== e.call ? ' (system call ' + e.syscall + (e.address ? ' on ' + e.address : '') + ')' : '') +
          ': ' + (e.sleep ? 'slept ' : 'waited ') + ms(e.end - e.start) + ' ' + e.how + '.',
      })];
      const wake = derived.wakeOf.get(e.block);
      if (wake) parts.push(goTo(wake, 'Woken by ' + wake.code));
      return parts;
    }
    if (e.kind === 'woken') {
      const wait = derived.waitOf.get(e.block);
      if (!wait) return [];
      return [el('p', { text: 'It ended a wait of ' + ms(wait.end - wait.start) + '.' }),
        goTo(wait, 'The wait: ' + wait.code)];
    }
    return [];
  }

  function showEvent(e) {
    const origin = e.origin;
    const place = dom.place(origin);
    const parts = [
      el('h2', { text: e.label }),
      el('p', {
        text: derived.threadOf(e.tid).name + ', at ' + ms(e.start) + (e.end > e.start ? ' to ' + ms(e.end) : '') +
          (place ? '; made by line ' + place : ''),
      }),
    ].concat(waitParts(e));
    if (origin.note) parts.push(el('p', { class: 'note', text: origin.note }));
    if (origin.stack.length) {
      parts.push(el('ol', { class: 'stack', 'aria-label': 'Stack, innermost first' },
        origin.stack.map(function (f) {
          const where = f.line ? f.file + ':' + f.line : f.module;
          return el('li', {}, [el('code', { text: f.function || '(no symbol)' }), ' ', where]);
        })));
    } else if (!origin.note) {
      parts.push(el('p', { class: 'note', text: 'No stack was recorded for it.' }));
    }
    details.replaceChildren.apply(details, parts);
  }

  // A line's events, the first hundred of them: a loop's line may have
  // made tens of thousands, which the lanes mark.
  const listed = 100;
  function showLine(key) {
    const made = derived.eventsOfLine.get(key) || [];
    const parts = [el('h2', { text: 'Line ' + key }),
      el('p', { text: 'made ' + made.length + ' event' + (made.length > 1 ? 's' : '') + ':' }),
      el('ul', {}, made.slice(0, listed).map(function (e) {
        return el('li', { text: derived.threadOf(e.tid).name + ', ' + ms(e.start) + ': ' + e.label });
      }))];
    if (made.length > listed) {
      parts.push(el('p', { class: 'note', text: 'and ' + (made.length - listed) + ' more, marked in the lanes.' }));
    }
    details.replaceChildren.apply(details, parts);
  }

  return { showEvent: showEvent, showLine: showLine };
}());
