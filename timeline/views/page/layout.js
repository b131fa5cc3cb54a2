// SPDX-License-Identifier: MIT
// The page's parts, made once: the header with its legend, the lanes'
// pane, the replay's controls, table and console, the details and the
// source pane. The views fill them; this gives them their elements.
/* exported layout */
const layout = (function () {
  'use strict';

  const el = dom.el;
  const run = state.run;
  const word = state.word;
  const words = run.vocabulary;

  // Each id of the vocabulary is a CSS class, and its colour the variable
  // of that name: the dark scheme's where the reader's is dark and the
  // vocabulary has one.
  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  function paint() {
    Object.keys(words).forEach(function (id) {
      document.documentElement.style.setProperty('--' + id, (dark.matches && words[id].dark) || words[id].colour);
    });
  }
  paint();
  dark.addEventListener('change', paint);

  const wroteErrors = run.events.some(function (e) { return e.kind === 'write' && e.fd === 2; });
  // A count is the demonstration's alone; the other waits and wakes, where
  // the run has them.
  const counts = run.demonstration === false ? [] : ['count'];
  const has = function (test) { return run.events.some(test); };
  const waits = [
    has(function (e) { return e.kind === 'block' && !e.sleep; }) ? 'block' : null,
    has(function (e) { return e.kind === 'block' && e.sleep; }) ? 'sleep' : null,
    has(function (e) { return e.kind === 'woken'; }) ? 'woken' : null,
  ].filter(Boolean);
  const kinds = ['create', 'line'].concat(wroteErrors ? ['stderr'] : [], counts, ['wait', 'exit', 'end'],
    ['fork', 'exec'].filter(function (id) { return words[id]; }), waits);
  const states = ['running', 'runnable', 'sleeping', 'held'];
  const legend = el('ul', { class: 'legend', 'aria-label': 'Legend' },
    kinds.concat(run.sched ? states : []).map(function (id) {
      return el('li', { title: words[id].sentence }, [el('span', { class: 'swatch ' + id }), word(id)]);
    }));
  const ending = run.traced === false ? word('interrupted') + ' before it ran: ' + word('nothing')
    : run.signal ? word('killed') + ' ' + run.signal + ' at ' + dom.ms(run.end, 1)
      : run.interrupted ? word('interrupted') + ' at ' + dom.ms(run.end, 1)
        : 'exit status ' + run.status + ' at ' + dom.ms(run.end, 1);
  const header = el('header', {}, [
    el('h1', { text: run.name + ': the run, line by line' }),
    el('p', { class: 'ending', text: derived.threads.length + ' threads; ' + ending + '.' }),
    el('p', {
      class: 'how',
      text: 'How to read this: each lane is a thread, time runs left to right. Select an event ' +
        '(click it, or Tab and the arrow keys) to see the line of the program that made it; ' +
        'select a line to see its events. Drag the cursor or press Play to replay the run. ' +
        'Wheel or + and - zoom, drag pans, a double-click shows the whole run; ? lists the keys.',
    }),
    legend,
  ]);
  const lanes = dom.svg('svg', { id: 'lanes', role: 'group', 'aria-label': 'The threads of the run' });
  const lanePane = el('section', { class: 'lanes', 'aria-label': 'Lanes' }, [lanes]);
  // The lanes in words, for a reader who cannot see them: table.js fills it.
  const eventsTable = el('details', { class: 'events' }, [el('summary', { text: 'The events as a table' })]);
  const details = el('section', { class: 'details', 'aria-live': 'polite', 'aria-label': 'Selected event' },
    [el('p', { class: 'hint', text: 'No event selected.' })]);
  const sourcePane = el('section', { class: 'source', 'aria-label': 'Source' });

  // The replay's controls, the search and the keys' help: one bar that
  // stays at the top of the window, whatever the page's scroll.
  const play = el('button', { type: 'button', id: 'play', text: 'Play' });
  const back = el('button', { type: 'button', id: 'back', text: 'Previous', title: 'The previous event (,)' });
  const step = el('button', { type: 'button', id: 'step', text: 'Next', title: 'The next event (.)' });
  const speed = el('select', { id: 'speed', 'aria-label': 'Speed of the replay' },
    [['0.25', '0.25×'], ['0.5', '0.5×'], ['1', '1×'], ['2', '2×'], ['4', '4×'], ['real', 'real time']]
      .map(function (option) { return el('option', { value: option[0], text: option[1] }); }));
  speed.value = '1';
  const cursor = el('input', {
    type: 'range', id: 'cursor', min: '0', max: String(Math.max(run.end, 1)), step: '1', value: '0',
    'aria-label': 'Time since the program\'s execve, in microseconds',
  });
  const clock = el('output', { for: 'cursor', class: 'clock', text: dom.ms(0) });
  const search = el('input', { type: 'search', id: 'search', placeholder: 'Search events',
    'aria-label': 'Search the events: thread, call, object, line or output', 'aria-describedby': 'matches' });
  const matches = el('p', { id: 'matches', class: 'matches', role: 'status', 'aria-live': 'polite' });
  const help = el('button', { type: 'button', id: 'help', text: 'Keys (?)', 'aria-haspopup': 'dialog' });
  const controls = el('div', { class: 'controls', role: 'group', 'aria-label': 'Replay' },
    [play, back, step, speed, cursor, clock]);
  const bar = el('section', { class: 'bar', 'aria-label': 'Controls' }, [controls,
    el('div', { class: 'find', role: 'search' }, [search, matches]), help]);
  const stateBody = el('tbody');
  const stateTable = el('table', { class: 'states' }, [
    el('caption', { text: 'At the cursor' }),
    el('thead', {}, [el('tr', {}, [el('th', { text: 'thread' }), el('th', { text: 'state' }),
      el('th', { text: 'at line' })])]),
    stateBody,
  ]);
  const consoleList = el('ol', { class: 'console', 'aria-label': 'Standard output so far' });
  const consolePane = el('section', { class: 'output' }, [el('h2', { text: 'Standard output' }),
    consoleList]);
  const replay = el('section', { class: 'replay', 'aria-label': 'Replay' },
    [el('div', { class: 'below' }, [stateTable, consolePane])]);
  const main = el('main', {}, [el('div', { class: 'left' }, [lanePane, eventsTable, replay, details]),
    sourcePane]);
  document.body.append(header, bar, main);

  return {
    lanes: lanes, lanePane: lanePane, eventsTable: eventsTable, details: details, sourcePane: sourcePane,
    play: play, back: back, step: step, speed: speed, cursor: cursor, search: search, matches: matches,
    help: help, clock: clock, stateBody: stateBody, consoleList: consoleList,
  };
}());
