// SPDX-License-Identifier: MIT
// The run, line by line: draws the lanes of the run that the tool put in
// <script id="run">, ties each event to the line of the program that made
// it, and replays the run under a time cursor. No framework, no network:
// the page opens from file:// as it is.
(function () {
  'use strict';

  const run = JSON.parse(document.getElementById('run').textContent);
  const svgNS = 'http://www.w3.org/2000/svg';
  const laneHeight = run.sched ? 44 : 30;
  const labelWidth = 86;
  const axisHeight = 26;

  // Elements, made the way the DOM wants them.
  function el(name, attributes, children) {
    const node = document.createElement(name);
    setAll(node, attributes);
    (children || []).forEach(function (child) {
      node.append(child);
    });
    return node;
  }
  function svg(name, attributes) {
    const node = document.createElementNS(svgNS, name);
    setAll(node, attributes);
    return node;
  }
  function setAll(node, attributes) {
    Object.keys(attributes || {}).forEach(function (key) {
      if (key === 'text') node.textContent = attributes[key];
      else node.setAttribute(key, attributes[key]);
    });
  }

  function ms(us, decimals) {
    return (us / 1000).toFixed(decimals === undefined ? 3 : decimals) + ' ms';
  }
  function place(origin) {
    return origin.line ? origin.file + ':' + origin.line : '';
  }

  // The words and colours of every view, from the tool's vocabulary: each
  // id is a CSS class, and its colour the variable of that name.
  const words = run.vocabulary;
  Object.keys(words).forEach(function (id) {
    document.documentElement.style.setProperty('--' + id, words[id].colour);
  });
  function word(id) { return words[id].label; }

  const threads = run.threads;
  const laneOf = new Map(threads.map(function (t, k) { return [t.tid, k]; }));
  const events = run.events
    .filter(function (e) { return laneOf.has(e.tid); })
    .sort(function (a, b) { return a.start - b.start || laneOf.get(a.tid) - laneOf.get(b.tid); });
  events.forEach(function (e, k) { e.id = k; });
  const endOf = new Map();  // a thread's end: its exit, or the process's
  threads.forEach(function (t) { endOf.set(t.tid, run.end); });
  events.forEach(function (e) {
    if (e.kind === 'exit') endOf.set(e.tid, e.start);
  });

  // ---- The page's parts ----
  const kinds = ['create', 'line', 'count', 'wait', 'exit', 'end'];
  const states = ['running', 'runnable', 'sleeping', 'held'];
  const legend = el('ul', { class: 'legend', 'aria-label': 'Legend' },
    kinds.concat(run.sched ? states : []).map(function (id) {
      return el('li', { title: words[id].sentence }, [el('span', { class: 'swatch ' + id }), word(id)]);
    }));
  const ending = run.interrupted ? word('interrupted') + ' at ' + ms(run.end, 1)
    : 'exit status ' + run.status + ' at ' + ms(run.end, 1);
  const header = el('header', {}, [
    el('h1', { text: run.name + ': the run, line by line' }),
    el('p', { class: 'ending', text: threads.length + ' threads; ' + ending + '.' }),
    el('p', {
      class: 'how',
      text: 'How to read this: each lane is a thread, time runs left to right. Select an event ' +
        '(click it, or Tab and the arrow keys) to see the line of the program that made it; ' +
        'select a line to see its events. Drag the cursor or press Play to replay the run. ' +
        'Wheel or + and - zoom, drag pans, a double-click shows the whole run.',
    }),
    legend,
  ]);
  const lanes = svg('svg', { id: 'lanes', role: 'group', 'aria-label': 'The threads of the run' });
  const lanePane = el('section', { class: 'lanes', 'aria-label': 'Lanes' }, [lanes]);
  const details = el('section', { class: 'details', 'aria-live': 'polite', 'aria-label': 'Selected event' },
    [el('p', { class: 'hint', text: 'No event selected.' })]);
  const sourcePane = el('section', { class: 'source', 'aria-label': 'Source' });

  const play = el('button', { type: 'button', id: 'play', text: 'Play' });
  const step = el('button', { type: 'button', id: 'step', text: 'Step' });
  const cursor = el('input', {
    type: 'range', id: 'cursor', min: '0', max: String(Math.max(run.end, 1)), step: '1', value: '0',
    'aria-label': 'Time since the program\'s execve, in microseconds',
  });
  const clock = el('output', { for: 'cursor', class: 'clock', text: ms(0) });
  const controls = el('div', { class: 'controls', role: 'group', 'aria-label': 'Replay' },
    [play, step, cursor, clock]);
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
    [controls, el('div', { class: 'below' }, [stateTable, consolePane])]);
  const main = el('main', {}, [el('div', { class: 'left' }, [lanePane, replay, details]), sourcePane]);
  document.body.append(header, main);

  // ---- Source ----
  const sourceLines = new Map();  // "file:line" -> its <li>
  const eventsOfLine = new Map();
  events.forEach(function (e) {
    const key = place(e.origin);
    if (!key) return;
    if (!eventsOfLine.has(key)) eventsOfLine.set(key, []);
    eventsOfLine.get(key).push(e);
  });
  const files = Object.keys(run.sources);
  if (files.length === 0) {
    sourcePane.append(el('p', {
      class: 'hint',
      text: 'This trace has no stacks (strace -k), so no event has a line of its own.',
    }));
  }
  files.forEach(function (file) {
    const text = run.sources[file];
    const list = el('ol', { class: 'code', 'aria-label': file });
    const known = [];
    eventsOfLine.forEach(function (list_, key) {
      if (key.slice(0, key.lastIndexOf(':')) === file) known.push(Number(key.slice(key.lastIndexOf(':') + 1)));
    });
    const lines = text ? text.replace(/\n$/, '').split('\n') : [];
    const count = Math.max(lines.length, Math.max.apply(null, known.concat([0])));
    for (let n = 1; n <= count; ++n) {
      const key = file + ':' + n;
      const made = eventsOfLine.get(key) || [];
      const li = el('li', { id: 'line-' + sourceLines.size, 'data-line': String(n) }, [
        el('span', { class: 'number', text: String(n) }),
        el('code', { text: n <= lines.length ? lines[n - 1] : '' }),
      ]);
      if (made.length) {
        li.classList.add('made');
        li.tabIndex = 0;
        li.setAttribute('role', 'button');
        li.setAttribute('aria-label', 'line ' + n + ': ' + made.length + ' event' +
          (made.length > 1 ? 's' : ''));
        li.addEventListener('click', function () { selectLine(key); });
        li.addEventListener('keydown', function (event) {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            selectLine(key);
          }
        });
      }
      sourceLines.set(key, li);
      list.append(li);
    }
    sourcePane.append(el('h2', { text: file + (text ? '' : ' (not found: lines by number only)') }), list);
  });

  // ---- Selection ----
  let selected = null;
  let highlighted = [];
  const marks = new Map();  // event id -> its element in the lanes

  function clearSource() {
    sourceLines.forEach(function (li) {
      li.removeAttribute('aria-current');
      li.classList.remove('current');
    });
  }
  function showLine(key) {
    clearSource();
    const li = sourceLines.get(key);
    if (!li) return;
    li.setAttribute('aria-current', 'true');
    li.classList.add('current');
    // Scroll the source alone, never the page under the reader.
    const pane = sourcePane.getBoundingClientRect();
    const row = li.getBoundingClientRect();
    sourcePane.scrollTop += row.top - pane.top - pane.height / 2;
  }
  function select(e) {
    selected = e;
    highlighted = [];
    markSelection();
    const origin = e.origin;
    const frames = el('ol', { class: 'stack', 'aria-label': 'Stack, innermost first' },
      origin.stack.map(function (f) {
        const where = f.line ? f.file + ':' + f.line : f.module;
        return el('li', {}, [el('code', { text: f.function || '(no symbol)' }), ' ', where]);
      }));
    const thread = threads[laneOf.get(e.tid)].name;
    const parts = [
      el('h2', { text: e.label }),
      el('p', {
        text: thread + ', at ' + ms(e.start) + (e.end > e.start ? ' to ' + ms(e.end) : '') +
          (place(origin) ? '; made by line ' + place(origin) : ''),
      }),
    ];
    if (origin.note) parts.push(el('p', { class: 'note', text: origin.note }));
    if (origin.stack.length) parts.push(frames);
    else if (!origin.note) parts.push(el('p', { class: 'note', text: 'No stack was recorded for it.' }));
    details.replaceChildren.apply(details, parts);
    if (place(origin)) showLine(place(origin));
    else clearSource();
  }
  function selectLine(key) {
    selected = null;
    highlighted = eventsOfLine.get(key) || [];
    markSelection();
    showLine(key);
    details.replaceChildren(el('h2', { text: 'Line ' + key }),
      el('p', { text: 'made ' + highlighted.length + ' event' + (highlighted.length > 1 ? 's' : '') + ':' }),
      el('ul', {}, highlighted.map(function (e) {
        return el('li', { text: threads[laneOf.get(e.tid)].name + ', ' + ms(e.start) + ': ' + e.label });
      })));
  }
  function markSelection() {
    marks.forEach(function (node, id) {
      node.classList.toggle('selected', selected !== null && selected.id === id);
      node.classList.toggle('hit', highlighted.some(function (e) { return e.id === id; }));
    });
  }

  // ---- Lanes: zoom and pan over [view.from, view.to] ----
  const whole = { from: 0, to: Math.max(run.end, 1) };
  const view = { from: whole.from, to: whole.to };
  let width = 800;

  function x(us) {
    return labelWidth + (us - view.from) / (view.to - view.from) * (width - labelWidth - 12);
  }
  function timeAt(px) {
    return view.from + (px - labelWidth) / (width - labelWidth - 12) * (view.to - view.from);
  }
  function tickStep(span) {
    const rough = span / 8;
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    return [1, 2, 5, 10].map(function (m) { return m * power; })
      .find(function (s) { return s >= rough; });
  }

  function draw() {
    // Drawing anew replaces the marks: the one with the keyboard's focus
    // gets it back.
    const active = document.activeElement;
    const focused = active && lanes.contains(active) ? active.getAttribute('data-id') : null;
    width = Math.max(lanePane.clientWidth, 480);
    const height = axisHeight + threads.length * laneHeight + 8;
    setAll(lanes, { width: width, height: height, viewBox: '0 0 ' + width + ' ' + height });
    lanes.replaceChildren();
    marks.clear();
    const clip = svg('clipPath', { id: 'plot' });
    clip.append(svg('rect', { x: labelWidth, y: 0, width: width - labelWidth, height: height }));
    const defs = svg('defs');
    const head = svg('marker', { id: 'arrow', viewBox: '0 0 8 8', refX: '7', refY: '4',
      markerWidth: '7', markerHeight: '7', orient: 'auto-start-reverse' });
    head.append(svg('path', { d: 'M0,0 L8,4 L0,8 z', class: 'arrowhead' }));
    defs.append(clip, head);
    lanes.append(defs);

    // The time axis, relabelled at every zoom.
    const stepUs = tickStep(view.to - view.from);
    const decimals = Math.max(0, Math.ceil(-Math.log10(stepUs / 1000)));
    const axis = svg('g', { class: 'axis' });
    for (let t = Math.ceil(view.from / stepUs) * stepUs; t <= view.to; t += stepUs) {
      axis.append(svg('line', { x1: x(t), x2: x(t), y1: axisHeight - 6, y2: height, class: 'grid' }));
      axis.append(svg('text', { x: x(t), y: axisHeight - 10, text: ms(t, decimals) }));
    }
    lanes.append(axis);

    const plot = svg('g', { 'clip-path': 'url(#plot)' });
    lanes.append(plot);
    threads.forEach(function (t, k) {
      const y = axisHeight + k * laneHeight + 12;
      lanes.append(svg('text', { x: 6, y: y + 4, class: 'lane-name', text: t.name }));
      plot.append(svg('line', { x1: x(t.created || 0), x2: x(endOf.get(t.tid)), y1: y, y2: y, class: 'life' }));
      if (run.sched && run.sched[String(t.tid)]) {
        run.sched[String(t.tid)].forEach(function (s) {
          const r = svg('rect', { x: x(s[0]), y: y + 12, width: Math.max(x(s[1]) - x(s[0]), 0.5), height: 8,
            class: 'band ' + s[2] });
          r.append(svg('title', { text: t.name + ': ' + word(s[2]) + (s[2] === 'running' ? ' on CPU ' + s[3] : '') +
            ', ' + ms(s[0]) + ' to ' + ms(s[1]) }));
          plot.append(r);
        });
      }
    });
    // A worker counts from its greeting to its end: its exit, or the
    // process's where another thread ended it first.
    threads.forEach(function (t, k) {
      const greeting = events.find(function (e) { return e.tid === t.tid && e.kind === 'write'; });
      if (!greeting || t.tid === run.pid) return;
      const y = axisHeight + k * laneHeight + 12;
      const until = endOf.get(t.tid);
      plot.append(svg('rect', { x: x(greeting.start), y: y - 4, width: Math.max(x(until) - x(greeting.start), 1),
        height: 8, class: 'count' }));
    });

    const y = function (tid) { return axisHeight + laneOf.get(tid) * laneHeight + 12; };
    // Creation arrows (clone3 to the new thread's lane) and wake arrows
    // (a worker's exit to the join it ends).
    events.forEach(function (e) {
      if (e.kind === 'create' && laneOf.has(e.child)) {
        plot.append(svg('path', { d: 'M' + x(e.start) + ',' + y(e.tid) + ' L' + x(e.start) + ',' + (y(e.child) - 5),
          class: 'arrow create', 'marker-end': 'url(#arrow)' }));
      }
      if (e.kind === 'join' && e.waited && e.returned && laneOf.has(e.worker)) {
        const exit = events.find(function (o) { return o.kind === 'exit' && o.tid === e.worker; });
        if (exit) {
          plot.append(svg('path', { d: 'M' + x(exit.start) + ',' + y(e.worker) + ' L' + x(e.end) + ',' + (y(e.tid) + 5),
            class: 'arrow wake', 'marker-end': 'url(#arrow)' }));
        }
      }
    });
    events.forEach(function (e) {
      const g = svg('g', { class: 'event ' + e.kind, tabindex: '0', role: 'button',
        'data-id': String(e.id), 'aria-label': threads[laneOf.get(e.tid)].name + ', ' + ms(e.start) + ': ' + e.label +
          (place(e.origin) ? ' (' + place(e.origin) + ')' : '') });
      const cx = x(e.start);
      const cy = y(e.tid);
      if (e.kind === 'join') {
        g.append(svg('rect', { x: cx, y: cy - 6, width: Math.max(x(e.end) - cx, 5), height: 12, rx: 2 }));
      } else if (e.kind === 'create' || e.kind === 'refused') {
        g.append(svg('path', { d: 'M' + (cx - 6) + ',' + (cy + 6) + ' L' + cx + ',' + (cy - 7) + ' L' + (cx + 6) + ',' + (cy + 6) + ' z' }));
      } else if (e.kind === 'write') {
        g.append(svg('path', { d: 'M' + cx + ',' + (cy - 7) + ' L' + (cx + 6) + ',' + cy + ' L' + cx + ',' + (cy + 7) + ' L' + (cx - 6) + ',' + cy + ' z' }));
      } else {
        g.append(svg('rect', { x: cx - 5.5, y: cy - 5.5, width: 11, height: 11 }));
      }
      g.append(svg('title', { text: g.getAttribute('aria-label') }));
      g.addEventListener('click', function () { select(e); });
      g.addEventListener('focus', function () { select(e); });
      g.addEventListener('keydown', onEventKey);
      marks.set(e.id, g);
      plot.append(g);
    });
    const now = Number(cursor.value);
    plot.append(svg('line', { x1: x(now), x2: x(now), y1: axisHeight - 4, y2: height, class: 'cursor' }));
    markSelection();
    if (focused !== null && marks.has(Number(focused))) marks.get(Number(focused)).focus({ preventScroll: true });
  }

  function onEventKey(event) {
    const id = Number(event.currentTarget.getAttribute('data-id'));
    const move = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!move) return;
    event.preventDefault();
    const next = events[Math.min(Math.max(id + move, 0), events.length - 1)];
    const node = marks.get(next.id);
    if (node) node.focus();
  }

  function zoom(factor, around) {
    const span = Math.min(Math.max((view.to - view.from) * factor, 20), whole.to - whole.from);
    const at = around === undefined ? (view.from + view.to) / 2 : around;
    const left = (at - view.from) / (view.to - view.from);
    view.from = Math.max(whole.from, at - span * left);
    view.to = Math.min(whole.to, view.from + span);
    view.from = Math.max(whole.from, view.to - span);
    draw();
  }
  lanes.addEventListener('wheel', function (event) {
    event.preventDefault();
    const box = lanes.getBoundingClientRect();
    zoom(event.deltaY > 0 ? 1.25 : 0.8, timeAt(event.clientX - box.left));
  }, { passive: false });
  let dragging = null;
  lanes.addEventListener('pointerdown', function (event) {
    if (event.target.closest('.event')) return;
    dragging = { x: event.clientX, from: view.from, to: view.to };
    lanes.setPointerCapture(event.pointerId);
  });
  lanes.addEventListener('pointermove', function (event) {
    if (!dragging) return;
    const perPixel = (dragging.to - dragging.from) / (width - labelWidth - 12);
    const span = dragging.to - dragging.from;
    view.from = Math.min(Math.max(dragging.from - (event.clientX - dragging.x) * perPixel, whole.from), whole.to - span);
    view.to = view.from + span;
    draw();
  });
  lanes.addEventListener('pointerup', function () { dragging = null; });
  lanes.addEventListener('dblclick', function () {
    view.from = whole.from;
    view.to = whole.to;
    draw();
  });
  document.addEventListener('keydown', function (event) {
    if (event.target === cursor) return;
    if (event.key === '+' || event.key === '=') zoom(0.8);
    else if (event.key === '-') zoom(1.25);
  });
  window.addEventListener('resize', draw);

  // ---- Replay ----
  function stateAt(t, now) {
    const created = t.created || 0;
    if (now < created) return 'not yet made';
    if (now >= endOf.get(t.tid)) return 'ended';
    const join = events.find(function (e) {
      return e.kind === 'join' && e.tid === t.tid && e.waited && e.start <= now && now < e.end;
    });
    const joinName = join ? word('sleeping') + ' in its join of ' + threads[laneOf.get(join.worker)].name : null;
    const slices = run.sched && run.sched[String(t.tid)];
    if (slices) {
      const s = slices.find(function (c) { return c[0] <= now && now < c[1]; });
      if (s) {
        if (s[2] === 'running') return word('running') + ' on CPU ' + s[3];
        if (s[2] === 'sleeping') return joinName || word('sleeping');
        return word(s[2]);
      }
    }
    return joinName || 'running or runnable';
  }
  function lineAt(t, now) {
    let last = null;
    events.forEach(function (e) {
      if (e.tid === t.tid && e.start <= now && place(e.origin)) last = e;
    });
    return last ? last.origin : null;
  }
  function showTime() {
    const now = Number(cursor.value);
    clock.textContent = ms(now);
    cursor.setAttribute('aria-valuetext', ms(now));
    stateBody.replaceChildren.apply(stateBody, threads.map(function (t) {
      const origin = lineAt(t, now);
      const line = origin ? el('td', { text: 'line ' + origin.line, title: place(origin) }) : el('td');
      return el('tr', {}, [el('th', { text: t.name }), el('td', { text: stateAt(t, now) }), line]);
    }));
    consoleList.replaceChildren.apply(consoleList, events
      .filter(function (e) { return e.kind === 'write' && e.start <= now; })
      .map(function (e) { return el('li', { text: e.text }); }));
    draw();
  }
  cursor.addEventListener('input', showTime);
  step.addEventListener('click', function () {
    const now = Number(cursor.value);
    const next = events.find(function (e) { return e.start > now; });
    cursor.value = String(next ? next.start : run.end);
    showTime();
    if (next) select(next);
  });
  let playing = null;
  const runMillis = 12000;  // the whole run, played
  function stop() {
    playing = null;
    play.textContent = 'Play';
  }
  play.addEventListener('click', function () {
    if (playing !== null) {
      stop();
      return;
    }
    if (Number(cursor.value) >= run.end) cursor.value = '0';
    play.textContent = 'Pause';
    let last = performance.now();
    playing = function frame(time) {
      if (playing === null) return;
      const next = Number(cursor.value) + (time - last) / runMillis * run.end;
      last = time;
      cursor.value = String(Math.min(Math.round(next), run.end));
      showTime();
      if (Number(cursor.value) >= run.end) stop();
      else requestAnimationFrame(playing);
    };
    requestAnimationFrame(playing);
  });

  showTime();
})();
