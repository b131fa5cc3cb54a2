// SPDX-License-Identifier: MIT
// Opens the timeline tool's page (PREFIX.html) from file:// in headless
// Chromium, as a learner does, and uses it: no console error and no network
// request; selecting an event marks the source line it came from; the arrow
// keys move through the events; Play moves the cursor and the threads'
// states with it, without making any element of the lanes anew (only a
// zoom does), and no mark or line has a listener of its own. Saves a
// screenshot.
//
//   node tests/devtools/page.mjs PAGE.html SHOT.png
//
// What the selection must mark is read from the program's source, never
// from a table: worker 0's exit is the line with `syscall(SYS_exit, 0)` (in
// the pthread-exit variant, its pthread_exit line where a call made inside
// pthread_exit shows it; else the page must say why the line is unknown),
// a greeting the line of its printf.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';
import { runOf } from './run.mjs';

const [pagePath, shotPath] = process.argv.slice(2);
if (!pagePath || !shotPath) {
  console.error('usage: node tests/devtools/page.mjs PAGE.html SHOT.png');
  process.exit(2);
}
const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
let failures = 0;
function fail(message) {
  console.error(`page check: ${message}`);
  failures += 1;
  process.exitCode = 1;
}

const browser = await launch({ width: 1280, height: 800 });
const deadline = setTimeout(() => { fail('timed out'); browser.close(); }, 90000);
const troubles = [];
browser.on('Runtime.exceptionThrown', (p) => troubles.push(`exception: ${p.exceptionDetails.text} ${p.exceptionDetails.exception?.description ?? ''}`));
browser.on('Runtime.consoleAPICalled', (p) => {
  if (p.type === 'error' || p.type === 'warning') troubles.push(`console.${p.type}: ${p.args.map((a) => a.value).join(' ')}`);
});
browser.on('Log.entryAdded', (p) => {
  if (p.entry.level === 'error') troubles.push(`log: ${p.entry.text}`);
});
browser.on('Network.requestWillBeSent', (p) => {
  if (p.request.url !== pageUrl) troubles.push(`request: ${p.request.url}`);
});

try {
  const session = await open(browser, null, { width: 1280, height: 800 });
  const send = (method, params = {}) => browser.send(method, params, session);
  await send('Runtime.enable');
  await send('Log.enable');
  await send('Network.enable');
  await send('Page.enable');
  await send('Page.navigate', { url: pageUrl });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let tries = 0; tries < 40; ++tries) {
    if (await evaluate("document.querySelectorAll('#lanes .event').length > 0").catch(() => false)) break;
    await sleep(250);
  }
  const run = runOf(await evaluate("document.getElementById('run').textContent"));

  // A real click at the middle of the element that the selector finds.
  const click = async (selector) => {
    const box = await evaluate(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  const current = () => evaluate(`(() => {
    const li = document.querySelectorAll('[aria-current="true"]');
    return { count: li.length, code: li.length ? li[0].querySelector('code').textContent : null,
             details: document.querySelector('.details').textContent };
  })()`);
  const eventSelector = (thread, kind) =>
    `#lanes .event.${kind}[aria-label^=${JSON.stringify(`${thread}, `)}]`;

  // Worker 0's exit.
  await click(eventSelector('worker 0', 'exit'));
  let seen = await current();
  if (run.name === 'multiexample-pthread-exit') {
    // The exit's own stack, the thread library's, holds no line of the
    // program. Where a call the worker made inside pthread_exit shows the
    // line that called it, the exit is marked there; else the details say
    // it may have been a return as well.
    if (seen.count === 1) {
      if (!seen.code.includes('pthread_exit(')) fail(`worker 0's exit marked ${JSON.stringify(seen.code)}, not its pthread_exit`);
      if (!seen.details.includes('called pthread_exit at this line')) {
        fail(`the exit's details do not say it called pthread_exit there: ${seen.details}`);
      }
    } else if (seen.count !== 0) {
      fail(`the exit marked ${seen.count} lines`);
    } else if (!seen.details.includes('returned from its start function, or called pthread_exit (--uprobes tells which)')) {
      fail(`the exit's details do not say why its line is unknown: ${seen.details}`);
    }
    // The process's first pthread_exit loads the unwinder, by system calls
    // whose stacks show it: that worker's exit, at least, is told as one.
    if (!run.events.some((e) => e.kind === 'exit' && e.label.startsWith('pthread_exit, then exit(0)'))) {
      fail('no exit is told as pthread_exit\'s');
    }
  } else if (seen.count !== 1 || !seen.code.includes('syscall(SYS_exit, 0)')) {
    fail(`worker 0's exit marked ${JSON.stringify(seen.code)}, not the line with syscall(SYS_exit, 0)`);
  }
  // A greeting.
  await click(eventSelector('worker 1', 'write'));
  seen = await current();
  if (seen.count !== 1 || !/printf\("Hello World/.test(seen.code)) {
    fail(`worker 1's greeting marked ${JSON.stringify(seen.code)}, not its printf`);
  }
  // The arrow key moves to the thread's next event in time (the marks are
  // in time order), and selects it.
  const before = await evaluate("document.activeElement.getAttribute('data-id')");
  const alongWorker = await evaluate(`[...document.querySelectorAll(${JSON.stringify(eventSelector('worker 1', 'event'))})]
    .map((g) => g.getAttribute('data-id'))`);
  await send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'ArrowRight', code: 'ArrowRight', windowsVirtualKeyCode: 39 });
  await send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'ArrowRight', code: 'ArrowRight', windowsVirtualKeyCode: 39 });
  const after = await evaluate("document.activeElement.getAttribute('data-id')");
  const expected = alongWorker[alongWorker.indexOf(before) + 1];
  if (!expected || after !== expected) fail(`ArrowRight moved from worker 1's event ${before} to ${after}, not its next, ${expected}`);
  if (await evaluate("document.querySelector('#lanes .event.selected')?.getAttribute('data-id')") !== after) {
    fail(`ArrowRight moved the focus to event ${after} but did not select it`);
  }
  // Zooming draws the lanes anew; the focused event keeps the focus.
  for (const key of ['+', '-']) {
    await send('Input.dispatchKeyEvent', { type: 'keyDown', key, text: key });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key });
  }
  const kept = await evaluate("document.activeElement.getAttribute('data-id')");
  if (kept !== after) fail(`zooming moved the focus from event ${after} to ${kept}`);

  // Selecting a line marks every event it made: the greetings' printf made
  // four, and any wait of a worker there for standard output's lock.
  await click(eventSelector('worker 1', 'write'));
  await click('.code li.made[aria-current="true"]');
  const hits = await evaluate("document.querySelectorAll('#lanes .event.hit').length");
  const greetings = await evaluate("document.querySelectorAll('#lanes .event.write.hit').length");
  const greeting = run.events.find((e) => e.kind === 'write' && e.text.startsWith('Hello World')).origin;
  const made = run.events.filter((e) => e.origin.file === greeting.file && e.origin.line === greeting.line).length;
  if (greetings !== 4 || hits !== made) {
    fail(`the greeting's line marked ${hits} events (${greetings} writes), not the ${made} it made: the four greetings and its waits`);
  }

  // "+" zooms in and the axis is labelled anew; a double-click shows the whole run again.
  const axis = () => evaluate("[...document.querySelectorAll('#lanes .axis text')].map((t) => t.textContent).join(' ')");
  const wholeAxis = await axis();
  await send('Input.dispatchKeyEvent', { type: 'keyDown', key: '+', text: '+', code: 'Equal' });
  await send('Input.dispatchKeyEvent', { type: 'keyUp', key: '+', code: 'Equal' });
  await send('Input.dispatchKeyEvent', { type: 'keyDown', key: '+', text: '+', code: 'Equal' });
  await send('Input.dispatchKeyEvent', { type: 'keyUp', key: '+', code: 'Equal' });
  const zoomedAxis = await axis();
  if (zoomedAxis === wholeAxis) fail(`"+" left the axis as it was: ${wholeAxis}`);
  const lanes = await evaluate(`(() => {
    const r = document.querySelector('#lanes .axis').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + 8 };
  })()`);
  const clickTwice = async () => {
    for (const [type, clickCount] of [['mousePressed', 1], ['mouseReleased', 1], ['mousePressed', 2],
      ['mouseReleased', 2]]) {
      await send('Input.dispatchMouseEvent', { type, x: lanes.x, y: lanes.y, button: 'left', clickCount });
    }
  };
  await clickTwice();
  if (await axis() !== wholeAxis) fail(`a double-click did not show the whole run: ${await axis()}`);

  // The redraw rule. From here, the cursor moves (Play, Step) and the
  // selection changes (Step selects): the cursor line moves and the marks'
  // classes change, but no element of the lanes is made anew.
  await evaluate(`(() => {
    const lanes = document.getElementById('lanes');
    const check = { mark: lanes.querySelector('.event'), cursor: lanes.querySelector('.cursor'), made: 0 };
    check.count = (records) => { check.made += records.filter((r) => r.type === 'childList').length; };
    check.observer = new MutationObserver(check.count);
    check.observer.observe(lanes, { childList: true, subtree: true });
    window.pageCheck = check;
  })()`);
  const lanesNow = () => evaluate(`(() => {
    const lanes = document.getElementById('lanes');
    const check = window.pageCheck;
    check.count(check.observer.takeRecords());
    // Those outside the window are the selection's and the focus's alone.
    const marks = [...lanes.querySelectorAll('.event:not(.outside)')];
    return { made: check.made, marks: marks.length, outside: lanes.querySelectorAll('.event.outside').length,
             held: marks.reduce((sum, m) => sum + Number(m.getAttribute('data-count') || 1), 0),
             ids: new Set(marks.map((m) => m.getAttribute('data-id'))).size,
             from: Number(lanes.getAttribute('data-from')), to: Number(lanes.getAttribute('data-to')),
             sameMark: lanes.querySelector('.event') === check.mark, sameCursor: lanes.querySelector('.cursor') === check.cursor,
             cursorAt: Number(check.cursor.getAttribute('x1')), selected: lanes.querySelectorAll('.event.selected').length,
             width: lanes.getAttribute('width') };
  })()`);
  const unmoved = await lanesNow();

  // Play moves the cursor, and the threads' states with it.
  const states = () => evaluate("[...document.querySelectorAll('.states tbody td:nth-child(2)')].map((td) => td.textContent).join('|')");
  const startStates = await states();
  const name = () => evaluate("document.getElementById('play').textContent");
  if (await name() !== 'Play') fail(`the play button is named ${await name()}`);
  await click('#play');
  if (await name() !== 'Pause') fail(`playing, the button is named ${await name()}, not Pause`);
  await sleep(2500);
  await click('#play');
  const at = Number(await evaluate("document.getElementById('cursor').value"));
  if (!(at > 0)) fail(`Play did not move the cursor (${at} µs)`);
  if (await states() === startStates) fail(`no thread's state changed after Play: ${startStates}`);
  const printed = await evaluate("document.querySelectorAll('.console li').length");
  // Step goes to the next event and selects it.
  await click('#step');
  const stepped = Number(await evaluate("document.getElementById('cursor').value"));
  const heading = await evaluate("document.querySelector('.details h2').textContent");
  const next = run.events.map((e) => e.start).filter((t) => t > at).sort((a, b) => a - b)[0];
  if (next !== undefined && stepped !== next) fail(`Step went to ${stepped} µs, not the next event at ${next}`);
  if (!heading) fail('Step selected no event');

  const moved = await lanesNow();
  if (moved.made !== 0 || !moved.sameMark || !moved.sameCursor) {
    fail(`moving the cursor and selecting made ${moved.made} changes of the lanes' elements ` +
      `(same first mark: ${moved.sameMark}, same cursor line: ${moved.sameCursor}, width ${unmoved.width} to ${moved.width})`);
  }
  if (!(moved.cursorAt > unmoved.cursorAt)) fail(`the cursor line stayed at x=${unmoved.cursorAt} while the cursor moved`);
  if (moved.selected !== 1) fail(`${moved.selected} marks are selected after Step, not one`);
  // A new window (the wheel zooms in) draws every mark anew: each event of
  // a drawn thread in the window has one, its own or one that counts it
  // with its neighbours, and no other event has; the double-click shows
  // the whole run again, and with it every event.
  await send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: lanes.x, y: lanes.y, deltaX: 0, deltaY: -100 });
  const zoomed = await lanesNow();
  if (await axis() === wholeAxis) fail(`the wheel left the axis as it was: ${wholeAxis}`);
  await clickTwice();
  const whole = await lanesNow();
  const tids = new Set(run.threads.map((t) => t.tid));
  const drawn = run.events.filter((e) => tids.has(e.tid));
  const events = drawn.length;
  const inWindow = drawn.filter((e) => e.start <= zoomed.to && Math.max(e.end, e.start) >= zoomed.from).length;
  if (zoomed.sameMark || zoomed.made === 0) fail('zooming in left the marks as they were');
  if (!(zoomed.to - zoomed.from < whole.to - whole.from)) fail(`the wheel did not narrow the window: ${zoomed.from} to ${zoomed.to}`);
  if (zoomed.outside > 1) fail(`${zoomed.outside} marks outside the window, more than the selection's`);
  if (zoomed.held !== inWindow || zoomed.ids !== zoomed.marks) {
    fail(`${zoomed.marks} marks holding ${zoomed.held} events after zooming, for the ${inWindow} events in the window`);
  }
  if (whole.held !== events || whole.ids !== whole.marks) fail(`${whole.marks} marks holding ${whole.held} events of the whole run, for ${events} events`);
  if (zoomed.selected !== 1) fail(`${zoomed.selected} marks are selected after zooming, not one`);
  // The focus keeps its mark where a zoom leaves it outside the window,
  // and the arrow keys go on from there to an event outside it too: the
  // window moves to show it. The run's first event, then ten zooms into
  // the middle of the run, where the workers count.
  await click('#lanes .event');
  for (let k = 0; k < 10; ++k) {
    await send('Input.dispatchKeyEvent', { type: 'keyDown', key: '+', text: '+', code: 'Equal' });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key: '+', code: 'Equal' });
  }
  const focus = () => evaluate(`(() => {
    const lanes = document.getElementById('lanes');
    const mark = document.activeElement;
    return { id: Number(mark.getAttribute('data-id')), outside: mark.classList.contains('outside'),
             inLanes: lanes.contains(mark), from: Number(lanes.getAttribute('data-from')),
             to: Number(lanes.getAttribute('data-to')) };
  })()`);
  const away = await focus();
  if (!away.inLanes || !away.outside) fail(`after zooming away from it the focus is ${JSON.stringify(away)}, not its mark kept outside`);
  await send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'ArrowRight', code: 'ArrowRight', windowsVirtualKeyCode: 39 });
  await send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'ArrowRight', code: 'ArrowRight', windowsVirtualKeyCode: 39 });
  const onward = await focus();
  // The page's ids: the drawn events in time order, lane by lane at the
  // same time. ArrowRight goes to the next on the same lane, which on a
  // busy machine need not be the next in time.
  const laneList = run.lanes || run.threads.map((t) => ({ tids: [t.tid] }));
  const laneOf = new Map();
  laneList.forEach((lane, k) => lane.tids.forEach((tid) => laneOf.set(tid, k)));
  const ordered = run.events.filter((e) => laneOf.has(e.tid))
    .sort((a, b) => a.start - b.start || laneOf.get(a.tid) - laneOf.get(b.tid));
  const laneOfAway = laneOf.get(ordered[away.id].tid);
  const onLane = ordered.findIndex((e, k) => k > away.id && laneOf.get(e.tid) === laneOfAway);
  if (onLane === -1 || onward.id !== onLane || onward.outside || onward.from === away.from) {
    fail(`ArrowRight from event ${away.id} outside the window went to ${JSON.stringify(onward)}, not to ${onLane}, the next on its lane, in a window moved to it`);
  }
  if (Math.abs((onward.to - onward.from) - (away.to - away.from)) > 1) fail('the window moved to the next event changed its width');

  // One listener per pane: none on a mark or on a source line.
  for (const selector of ['#lanes .event', '.code li.made']) {
    const { result } = await send('Runtime.evaluate', { expression: `document.querySelector(${JSON.stringify(selector)})` });
    const { listeners } = await send('DOMDebugger.getEventListeners', { objectId: result.objectId });
    if (listeners.length) fail(`${selector} has listeners of its own: ${listeners.map((l) => l.type).join(', ')}`);
  }

  await sleep(300);
  const { data } = await send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(shotPath, Buffer.from(data, 'base64'));
  for (const trouble of troubles) fail(trouble);
  if (!failures) {
    console.log(`page check: ${run.name}: lines marked, keys and replay work (cursor at ${at} µs, ` +
      `${zoomed.marks} marks, redrawn only by a zoom, ` +
      `${printed} lines printed), no console error, no request; screenshot ${shotPath}`);
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
