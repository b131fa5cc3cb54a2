// SPDX-License-Identifier: MIT
// Uses the timeline tool's page (PAGE.html) from file:// in headless
// Chromium the way a learner with a keyboard and a teacher at a projector
// do: the page has few stops of the Tab key, whatever its number of
// events; ? opens the list of keys and Escape closes it, the focus going
// back; the arrow keys select along a thread and across threads; Space
// plays and pauses; stepped or played, the source shows where each live
// thread is; the hash of the address keeps the selection, the window and
// the time, and Back goes to the selection before; a thread's name in the
// search leaves its events alone, and says how many. Of any program with at
// least two threads. Saves a screenshot
// of each state: SHOTS-tabs.png, SHOTS-help.png, ...
//
//   node tests/devtools/keys.mjs PAGE.html SHOTS
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';
import { runOf } from './run.mjs';

const [pagePath, shots] = process.argv.slice(2);
if (!pagePath || !shots) {
  console.error('usage: node tests/devtools/keys.mjs PAGE.html SHOTS');
  process.exit(2);
}
const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
let failures = 0;
function fail(message) {
  console.error(`keys check: ${message}`);
  failures += 1;
  process.exitCode = 1;
}

const browser = await launch({ width: 1280, height: 800 });
const deadline = setTimeout(() => { fail('timed out'); browser.close(); }, 120000);
const troubles = [];
browser.on('Runtime.exceptionThrown', (p) => troubles.push(`exception: ${p.exceptionDetails.text} ${p.exceptionDetails.exception?.description ?? ''}`));
browser.on('Runtime.consoleAPICalled', (p) => {
  if (p.type === 'error' || p.type === 'warning') troubles.push(`console.${p.type}: ${p.args.map((a) => a.value).join(' ')}`);
});
browser.on('Log.entryAdded', (p) => {
  if (p.entry.level === 'error' || p.entry.level === 'warning') troubles.push(`log: ${p.entry.text}`);
});
browser.on('Network.requestWillBeSent', (p) => {
  if (!p.request.url.startsWith(pageUrl)) troubles.push(`request: ${p.request.url}`);
});

try {
  const session = await open(browser, null, { width: 1280, height: 800 });
  const send = (method, params = {}) => browser.send(method, params, session);
  for (const domain of ['Runtime', 'Log', 'Network', 'Page']) await send(`${domain}.enable`);
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text} ${exceptionDetails.exception?.description ?? ''}`);
    return result.value;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Drawn once the replay's table has its rows: the script's last step.
  const loaded = async () => {
    for (let tries = 0; tries < 200; ++tries) {
      if (await evaluate("document.querySelectorAll('.states tbody tr').length > 0").catch(() => false)) return;
      await sleep(100);
    }
    throw new Error('the page drew no table');
  };
  // A new load, even where only the hash differs.
  const go = async (url) => {
    await send('Page.navigate', { url: 'about:blank' });
    await send('Page.navigate', { url });
    await loaded();
  };
  const shot = async (name) => {
    const { data } = await send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(`${shots}-${name}.png`, Buffer.from(data, 'base64'));
  };
  const codes = { Tab: 9, Enter: 13, Escape: 27, ' ': 32, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
    Home: 36, End: 35 };
  const press = async (key, modifiers = 0) => {
    const printable = key.length === 1;
    await send('Input.dispatchKeyEvent', { type: printable ? 'keyDown' : 'rawKeyDown', key, code: key,
      windowsVirtualKeyCode: codes[key] ?? key.charCodeAt(0), text: printable ? key : undefined, modifiers });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key, code: key, windowsVirtualKeyCode: codes[key], modifiers });
  };
  // A mark selected as by the keyboard: focused, then Enter (a click at
  // its middle may meet another mark over it, where a run is dense).
  const choose = async (id) => {
    await evaluate(`document.querySelector('#lanes .event[data-id="${id}"]').focus()`);
    await press('Enter');
  };
  const click = async (selector) => {
    const box = await evaluate(`(() => {
      const node = document.querySelector(${JSON.stringify(selector)});
      if (!node) return null;
      node.scrollIntoView({ block: 'nearest' });
      const r = node.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    if (!box) throw new Error(`nothing to click at ${selector}`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  // The mark of the selection and the one with the focus, each as its
  // thread (the lane it is on) and its id.
  const where = () => evaluate(`(() => {
    const laneOf = new Map(${JSON.stringify([...laneOf])});
    const of = (g) => g && { id: g.getAttribute('data-id'), thread: laneOf.get(g.getAttribute('aria-label').split(', ')[0]) };
    const focused = document.activeElement.closest && document.activeElement.closest('#lanes .event');
    return { selected: of(document.querySelector('#lanes .event.selected')), focused: of(focused) };
  })()`);
  // The marks of each lane (a thread's, or a group's), in time order (the
  // order they are drawn), by the lane's name.
  const marksOf = (laneOf) => evaluate(`(() => {
    const laneOf = new Map(${JSON.stringify([...laneOf])});
    const of = new Map();
    document.querySelectorAll('#lanes .event').forEach((g) => {
      const [thread, at] = g.getAttribute('aria-label').split(', ');
      const lane = laneOf.get(thread);
      if (!of.has(lane)) of.set(lane, []);
      of.get(lane).push({ id: g.getAttribute('data-id'), thread, start: Number(at.split(' ms')[0]) });
    });
    return [...of.entries()];
  })()`);

  await go(pageUrl);
  const run = runOf(await evaluate("document.getElementById('run').textContent"));
  const nameOf = new Map(run.threads.map((t) => [t.tid, t.name]));
  const laneOf = new Map(run.threads.map((t) => [t.name, t.name]));
  for (const lane of run.lanes ?? []) for (const tid of lane.tids) laneOf.set(nameOf.get(tid), lane.name);
  // Only a thread of its own lane has its line marked (a group's threads
  // are too many), and only where the trace gave lines (strace -k).
  const lined = new Set(run.events.filter((e) => e.origin.line).map((e) => e.tid));
  const ownLanes = run.threads.filter((t) => laneOf.get(t.name) === t.name && lined.has(t.tid)).length;

  // ---- The stops of Tab: every focusable element Tab comes to, a few
  // dozen at the most, whatever the number of events; one mark of the
  // lanes and one line of the source among them.
  const stops = await evaluate(`[...document.querySelectorAll('*')].filter((node) => node.tabIndex >= 0 &&
    !node.disabled && node.getClientRects().length > 0 && !node.closest('dialog:not([open])') &&
    (node.matches('a[href], button, input, select, textarea, summary, [tabindex]') || node.isContentEditable))
    .map((node) => node.closest('#lanes') ? 'mark' : node.closest('.source') ? 'line' : node.id || node.tagName)`);
  const marks = await evaluate("document.querySelectorAll('#lanes .event').length");
  if (stops.length > 30) fail(`${stops.length} stops of Tab for ${marks} marks: ${stops.slice(0, 40).join(' ')}`);
  const hasLines = lined.size > 0;
  for (const [pane, expected] of [['mark', 1], ['line', hasLines ? 1 : 0]]) {
    const count = stops.filter((s) => s === pane).length;
    if (count !== expected) fail(`${count} stops of Tab in the ${pane === 'mark' ? 'lanes' : 'source'}, not ${expected}`);
  }
  // Tab from the bar comes to the lanes, then to the source.
  await evaluate("document.getElementById('help').focus()");
  await press('Tab');
  const lanesStop = await evaluate("Boolean(document.activeElement.closest('#lanes .event'))");
  if (!lanesStop) fail('Tab from the bar did not go to the lanes');
  if (hasLines) {
    // Past the lanes' own controls (the events' table, the replay's), the
    // next pane is the source.
    const inSource = () => evaluate("Boolean(document.activeElement.closest('.source li.made'))");
    let presses = 0;
    do {
      await press('Tab');
      ++presses;
    } while (presses < 6 && !(await inSource()));
    if (!(await inSource())) fail(`${presses} Tabs from the lanes did not go to the source`);
    // In the source the arrow keys go from line to line that made events.
    const line = () => evaluate("document.activeElement.closest('li').getAttribute('data-line')");
    const firstLine = await line();
    await press('ArrowDown');
    const nextLine = await line();
    if (!(Number(nextLine) > Number(firstLine))) fail(`ArrowDown in the source went from line ${firstLine} to ${nextLine}`);
    await press('Enter');
    const lineHits = await evaluate("document.querySelectorAll('#lanes .event.hit').length");
    if (lineHits === 0) fail(`Enter on line ${nextLine} marked none of its events`);
  }
  await shot('tabs');
  // The bar of controls stays in the window, the page scrolled to its end
  // in a window low enough for the page to scroll past the bar.
  await send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 480, deviceScaleFactor: 1, mobile: false });
  const bar = await evaluate(`(() => {
    window.scrollTo(0, 0);
    const at = document.getElementById('play').getBoundingClientRect().bottom;
    window.scrollTo(0, document.documentElement.scrollHeight);
    const r = document.getElementById('play').getBoundingClientRect();
    return { at, scrolled: window.scrollY, top: r.top, bottom: r.bottom, height: window.innerHeight };
  })()`);
  await send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  if (!(bar.scrolled > bar.at)) fail(`the page scrolled by ${bar.scrolled} px, not past the bar (${bar.at} px)`);
  if (!(bar.top >= 0 && bar.bottom <= bar.height)) {
    fail(`scrolled by ${bar.scrolled} px, the play button is out of the window (${bar.top} to ${bar.bottom} px)`);
  }

  // ---- ? opens the list of keys, a modal dialog; Escape closes it and
  // the focus is back on the button it was on.
  await evaluate("document.getElementById('step').focus()");
  await press('?');
  const help = await evaluate(`(() => {
    const dialog = document.querySelector('dialog');
    return { open: Boolean(dialog && dialog.open), modal: Boolean(dialog && dialog.matches(':modal')),
             text: dialog ? dialog.textContent : '', inside: Boolean(dialog && dialog.contains(document.activeElement)) };
  })()`);
  if (!help.open || !help.modal || !help.inside) fail(`? opened no modal dialog with the focus in it: ${JSON.stringify(help)}`);
  for (const key of ['Space', '?', 'Escape', 'Enter', 'Home', 'End', '←', '→', '↑', '↓', '+', '-', '/']) {
    if (!help.text.includes(key)) fail(`the list of keys leaves out ${key}`);
  }
  await shot('help');
  await press('Escape');
  const closed = await evaluate("({ open: document.querySelector('dialog').open, focus: document.activeElement.id })");
  if (closed.open || closed.focus !== 'step') fail(`Escape left the dialog open (${closed.open}) or the focus on "${closed.focus}", not Next`);

  // Where marks are merged (events too close together to draw apart, as a
  // thousand threads' are), a mark is no longer an event: the arrows, which
  // go event by event, are checked on pages whose marks are one per event,
  // and the search by the events it keeps.
  const merged = await evaluate("document.querySelectorAll('#lanes .event.merged').length");
  const perEvent = (message) => { if (!merged) fail(message); };

  // ---- The arrow keys in the lanes: along a thread, and to the nearest
  // event in time on the thread below and above; each selects.
  const byThread = new Map(await marksOf(laneOf));
  const lanes = await evaluate("[...document.querySelectorAll('#lanes .lane-name')].map((t) => t.textContent)");
  // A lane with events below it, and two events on it with another
  // lane's between them in time: Right must go past those.
  const order = [...byThread.values()].flat().map((m) => m.id).sort((a, b) => a - b);
  const from = lanes.findIndex((name, k) => (byThread.get(name) ?? []).some((m, i, all) => all[i + 1] &&
    order.indexOf(all[i + 1].id) !== order.indexOf(m.id) + 1) && lanes.slice(k + 1).some((below) => byThread.has(below)));
  if (from < 0) throw new Error(`no lane with events apart and one below: ${lanes.join(', ')}`);
  const thread = lanes[from];
  const along = byThread.get(thread);
  const at = along.findIndex((m, i) => along[i + 1] && order.indexOf(along[i + 1].id) !== order.indexOf(m.id) + 1);
  await choose(along[at].id);
  await press('ArrowRight');
  let seen = await where();
  if (seen.selected?.id !== along[at + 1].id || seen.focused?.id !== along[at + 1].id) {
    perEvent(`ArrowRight from ${thread}'s event ${along[at].id} selected ${JSON.stringify(seen)}, not its next (${along[at + 1].id})`);
  }
  await press('ArrowLeft');
  seen = await where();
  if (seen.selected?.id !== along[at].id) perEvent(`ArrowLeft went to ${JSON.stringify(seen)}, not back to ${along[at].id}`);
  await press('ArrowDown');
  seen = await where();
  const below = lanes.slice(from + 1).find((name) => byThread.has(name));
  const nearest = Math.min(...byThread.get(below).map((m) => Math.abs(m.start - along[at].start)));
  const landed = byThread.get(below).find((m) => m.id === seen.selected?.id);
  if (seen.selected?.thread !== below || seen.focused?.id !== seen.selected?.id || !landed ||
      Math.abs(landed.start - along[at].start) !== nearest) {
    perEvent(`ArrowDown from ${thread} selected ${JSON.stringify(seen)}, not ${below}'s event nearest in time`);
  }
  await press('ArrowUp');
  seen = await where();
  if (seen.selected?.thread !== thread) perEvent(`ArrowUp from ${below} selected ${JSON.stringify(seen)}, not an event of ${thread}`);
  await press('End');
  seen = await where();
  if (seen.selected?.id !== along[along.length - 1].id) perEvent(`End selected ${JSON.stringify(seen)}, not ${thread}'s last event`);
  await shot('arrows');

  // ---- Space plays and pauses, from a mark.
  const playName = () => evaluate("document.getElementById('play').textContent");
  await evaluate(`document.querySelector('#lanes .event[tabindex="0"]').focus()`);
  await press(' ');
  const playing = await playName();
  await press(' ');
  const paused = await playName();
  if (playing !== 'Pause' || paused !== 'Play') fail(`Space made the play button ${playing}, then ${paused}`);

  // ---- Where each thread is: stepped event by event, the source marks
  // each live thread's line with its name, beside the line the table
  // says; once at least two at a time.
  await go(pageUrl);
  const marked = () => evaluate(`(() => {
    const rows = new Map([...document.querySelectorAll('.states tbody tr')].map((tr) =>
      [tr.querySelector('th').textContent, tr.querySelector('td:nth-child(3)').textContent]));
    return [...document.querySelectorAll('.source [data-thread]')].map((mark) => {
      const thread = mark.getAttribute('data-thread');
      return { thread, line: mark.closest('li').getAttribute('data-line'), row: rows.get(thread) ?? '' };
    });
  })()`);
  let most = [];
  for (let k = 0; k < run.events.length && most.length < Math.min(ownLanes, 2); ++k) {
    await click('#step');
    const now = await marked();
    for (const m of now) {
      if (!m.row.startsWith(`line ${m.line}`)) fail(`${m.thread} is marked at line ${m.line}, the table says "${m.row}"`);
    }
    if (now.length > most.length) most = now;
  }
  if (new Set(most.map((m) => m.thread)).size < Math.min(ownLanes, 2)) fail(`stepping, at most ${most.length} threads were marked in the source`);
  await shot('stepped');
  // Played, the same, seen by an observer of the source at every change.
  await go(pageUrl);
  await evaluate(`(() => {
    const source = document.querySelector('.source');
    window.keysCheck = { most: 0 };
    new MutationObserver(() => {
      const threads = new Set([...source.querySelectorAll('[data-thread]')].map((m) => m.getAttribute('data-thread')));
      window.keysCheck.most = Math.max(window.keysCheck.most, threads.size);
    }).observe(source, { childList: true, subtree: true });
  })()`);
  await click('#play');
  for (let tries = 0; tries < 300; ++tries) {
    if (await evaluate(`window.keysCheck.most >= ${Math.min(ownLanes, 2)} || document.getElementById('play').textContent === 'Play'`)) break;
    await sleep(100);
  }
  await shot('playing');
  if (await playName() === 'Pause') await click('#play');
  const played = await evaluate('window.keysCheck.most');
  if (played < Math.min(ownLanes, 2)) fail(`playing, at most ${played} threads were marked in the source at once`);

  // ---- The cursor's line drags: it follows the pointer. Taken at the
  // run's start, over the axis, where no mark is.
  await go(pageUrl);
  const cursorAt = () => evaluate(`(() => {
    const line = document.querySelector('#lanes .cursor').getBoundingClientRect();
    const lanes = document.getElementById('lanes').getBoundingClientRect();
    return { x: line.left + line.width / 2, y: lanes.top + 12, right: lanes.right,
             value: Number(document.getElementById('cursor').value) };
  })()`);
  const grabbed = await cursorAt();
  const to = [grabbed.x + (grabbed.right - grabbed.x) / 2, grabbed.x + (grabbed.right - grabbed.x) / 4];
  const mouse = (type, x) => send('Input.dispatchMouseEvent', { type, x, y: grabbed.y, button: 'left',
    buttons: type === 'mouseReleased' ? 0 : 1, clickCount: type === 'mouseMoved' ? 0 : 1 });
  await mouse('mousePressed', grabbed.x);
  const drag = [];
  for (const x of to) {
    await mouse('mouseMoved', x);
    drag.push(await cursorAt());
  }
  await mouse('mouseReleased', to[1]);
  if (drag.some((d, k) => Math.abs(d.x - to[k]) > 1.5) || !(drag[0].value > drag[1].value && drag[1].value > 0)) {
    fail(`dragged the cursor's line from x=${grabbed.x} to x=${to.join(', x=')}, it went to ${JSON.stringify(drag)}`);
  }

  // ---- A link to a moment: the hash holds the selection, the window and
  // the cursor's time; the page opened with it shows them again; Back and
  // Forward go from selection to selection.
  await go(pageUrl);
  const view = () => evaluate(`({
    hash: location.hash,
    selected: document.querySelector('#lanes .event.selected')?.getAttribute('data-id') ?? null,
    axis: [...document.querySelectorAll('#lanes .axis text')].map((t) => t.textContent).join(' '),
    cursor: document.getElementById('cursor').value,
    line: document.querySelector('.source [aria-current="true"]')?.getAttribute('data-line') ?? null,
  })`);
  // The address follows the page within moments: changes close together
  // are written together.
  const settled = async (test) => {
    for (let tries = 0; tries < 100; ++tries) {
      const v = await view();
      if (test(v)) return v;
      await sleep(50);
    }
    return view();
  };
  const [first, second] = [along[0].id, along[along.length - 1].id];
  await choose(first);
  await press('+');
  await press('+');
  await evaluate("document.getElementById('cursor').focus()");
  for (let k = 0; k < 3; ++k) await press('ArrowRight');
  const linked = await settled((v) => v.hash.includes(`e=${first}&`) && v.hash.includes(`now=${v.cursor}`));
  for (const part of [`e=${first}&`, 't0=', 't1=', `now=${linked.cursor}`]) {
    if (!linked.hash.includes(part)) fail(`the hash ${linked.hash} holds no ${part}`);
  }
  await send('Page.reload');
  await loaded();
  const reloaded = await view();
  for (const key of ['hash', 'selected', 'axis', 'cursor', 'line']) {
    if (reloaded[key] !== linked[key]) fail(`reloaded with its hash, the page's ${key} is ${reloaded[key]}, not ${linked[key]}`);
  }
  await shot('linked');
  await evaluate('window.keysCheck = { same: true }');
  await press('0');  // the whole run: the mark to click is in the window
  await choose(second);
  await settled((v) => v.hash.includes(`e=${second}&`));
  const history = async (step) => {
    const { currentIndex, entries } = await send('Page.getNavigationHistory');
    await send('Page.navigateToHistoryEntry', { entryId: entries[currentIndex + step].id });
  };
  await history(-1);
  const backed = await settled((v) => v.selected === first);
  if (backed.selected !== first) fail(`Back selected ${backed.selected}, not ${first}, the selection before`);
  await history(1);
  const forward = await settled((v) => v.selected === second);
  if (forward.selected !== second) fail(`Forward selected ${forward.selected}, not ${second}`);
  if (!await evaluate('window.keysCheck?.same === true')) fail('Back or Forward loaded the page anew');

  // ---- The search: a thread's name leaves that thread's events alone, the
  // other lanes folded away, the count said; Escape clears it.
  await go(pageUrl);
  await click('#search');
  const sought = byThread.get(below)[0].thread;
  await send('Input.insertText', { text: sought });
  const found = () => evaluate(`({
    lanes: [...document.querySelectorAll('#lanes .lane-name')].map((t) => t.textContent),
    shown: [...document.querySelectorAll('#lanes .event:not(.faded)')].map((g) => g.getAttribute('aria-label').split(', ')[0]),
    total: document.querySelectorAll('#lanes .event').length,
    rows: [...document.querySelectorAll('.states tbody tr:not([hidden]) th')].map((th) => th.textContent),
    said: document.getElementById('matches').textContent,
    live: document.getElementById('matches').getAttribute('aria-live'),
  })`);
  const narrowed = await found();
  // The sought thread's events, each in a mark of its own or merged with
  // others of the thread's: the count said is the events', and every mark
  // left unfaded is the thread's.
  const ofSought = run.events.filter((e) => nameOf.get(e.tid) === sought).length;
  if (narrowed.lanes.join() !== below || narrowed.rows.join() !== below) {
    fail(`searching "${sought}" left the lanes ${narrowed.lanes.join(', ')} and rows ${narrowed.rows.join(', ')}, not ${below}`);
  }
  if (narrowed.shown.length < 1 || narrowed.shown.length > ofSought || narrowed.shown.some((name) => name !== sought) ||
    (!merged && narrowed.shown.length !== ofSought)) {
    fail(`searching "${sought}" showed ${narrowed.shown.length} marks (${[...new Set(narrowed.shown)].join(', ')}), for its ${ofSought} events`);
  }
  const said = `${ofSought} ${ofSought === 1 ? 'event matches' : 'events match'}`;
  if (narrowed.said !== said || narrowed.live !== 'polite') fail(`searching "${sought}" said "${narrowed.said}" (${narrowed.live}), not "${said}"`);
  const searched = await settled((v) => v.hash.includes('q='));
  if (!searched.hash.includes(`q=${encodeURIComponent(sought)}`)) fail(`the hash ${searched.hash} holds no search for ${sought}`);
  await shot('search');
  await press('Escape');
  const cleared = await found();
  if (cleared.lanes.length !== lanes.length || cleared.said !== '' || cleared.shown.length !== cleared.total) {
    fail(`Escape left ${cleared.lanes.length} lanes of ${lanes.length}, ${cleared.shown.length} marks of ${cleared.total} unfaded, "${cleared.said}"`);
  }

  for (const trouble of troubles) fail(trouble);
  if (!failures) {
    console.log(`keys check: ${run.name}: ${stops.length} stops of Tab for ${marks} marks, the bar in view scrolled by ` +
      `${bar.scrolled} px, the list of keys opens and ` +
      `closes, arrows along ${thread} and to ${below}, Space plays, ${played} threads marked in the source at once, ` +
      `${linked.hash} shown again, Back and Forward, "${sought}" found: ${narrowed.said}` +
      (merged ? ` (${merged} merged marks: the arrows are checked where marks are events)` : ''));
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
