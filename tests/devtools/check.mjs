// SPDX-License-Identifier: MIT
// Opens a timeline JSON in the Performance panel of Chromium's own DevTools,
// as a Chrome user does with "Load profile", and checks what the panel made
// of it: the program's five lanes in the order main, worker 0 to 3, every
// printed line among their marks, each join's arrow from its worker's exit
// and each clone3's arrow to the thread it made; of a learner's program,
// each wake's arrow from the waker's call to the wait it ended. Saves a
// screenshot.
//
//   node tests/devtools/check.mjs TRACE.json SHOT.png
//
// The browser (browser.mjs) serves its own DevTools at
// /devtools/trace_app.html; the JSON is served at the same origin by
// intercepting the request for it.
import fs from 'node:fs';

import { launch, open } from './browser.mjs';

const [jsonPath, shotPath] = process.argv.slice(2);
if (!jsonPath || !shotPath) {
  console.error('usage: node tests/devtools/check.mjs TRACE.json SHOT.png');
  process.exit(2);
}
const trace = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));

function fail(message) {
  console.error(`devtools check: ${message}`);
  process.exitCode = 1;
}

// What the JSON says the panel must show.
const program = trace.otherData?.program ?? 'multiexample';
const processPid = trace.traceEvents.find((e) => e.name === 'process_name' && e.args.name === program).pid;
const lanes = trace.traceEvents
  .filter((e) => e.name === 'thread_name' && e.pid === processPid)
  .map((e) => `${e.args.name} (${e.tid})`);
const printed = trace.traceEvents.filter((e) => e.cat === 'output').map((e) => e.name);
// Each join's arrow: from the instant at the flow's start (the tid word
// cleared) to the join's return, named as the JSON names them.
const joinArrows = trace.traceEvents.filter((e) => e.ph === 's' && e.cat === 'join').map((s) => {
  const f = trace.traceEvents.find((e) => e.ph === 'f' && e.cat === 'join' && e.id === s.id);
  const to = trace.traceEvents.find((e) => e.ph === 'I' && e.cat === 'join' && e.tid === f.tid && e.ts === f.ts);
  const slice = trace.traceEvents.find((e) => e.ph === 'X' && e.cat === 'join' && e.tid === f.tid &&
    e.ts + e.dur === f.ts);
  return { want: `tid word cleared -> ${to.name}`, or: slice ? `tid word cleared -> ${slice.name}` : null };
});
// Each wake's arrow: from the slice of the waker's call to the instant of
// the wait's return, both at the flow's ends.
const at = (ph, cat, tid, ts) => trace.traceEvents.find((e) => e.ph === ph && e.cat === cat && e.tid === tid && e.ts === ts);
const wakeArrows = trace.traceEvents.filter((e) => e.ph === 's' && e.cat === 'wake').map((s) => {
  const f = trace.traceEvents.find((e) => e.ph === 'f' && e.cat === 'wake' && e.id === s.id);
  return `${at('X', 'wake', s.tid, s.ts).name} -> ${at('I', 'wake', f.tid, f.ts).name}`;
});
const wakers = [...new Set(wakeArrows.map((a) => a.split(' -> ')[0]))];

const browser = await launch();
const { origin, send } = browser;
const deadline = setTimeout(() => { fail('timed out'); finish(); }, 90000);

function finish() {
  clearTimeout(deadline);
  browser.close();
}

try {
  const sessionId = await open(browser);
  const traceUrl = `${origin}/trace.json`;
  browser.on('Fetch.requestPaused', (params, session) => {
    send('Fetch.fulfillRequest', {
      requestId: params.requestId, responseCode: 200,
      responseHeaders: [{ name: 'Content-Type', value: 'application/json' }],
      body: fs.readFileSync(jsonPath).toString('base64'),
    }, session);
  });
  await send('Fetch.enable', { patterns: [{ urlPattern: traceUrl }] }, sessionId);
  await send('Page.navigate',
    { url: `${origin}/devtools/trace_app.html?loadTimelineFromURL=${traceUrl}` }, sessionId);

  // The panel's own model of what it draws: its tracks, in order, the
  // titles of their entries, and the arrows it draws for a selected entry.
  const inspect = `(async () => {
    const timeline = await import('./panels/timeline/timeline.js');
    const chart = timeline.TimelinePanel.TimelinePanel.instance().getFlameChart();
    const provider = chart.getMainDataProvider();
    const data = provider.timelineData();
    if (!data || data.groups.length === 0) return null;
    const titles = [];
    for (let i = 0; i < data.entryLevels.length; ++i) titles.push(provider.entryTitle(i));
    const levels = Array.from(data.entryLevels);
    const arrows = [];
    const wakers = new Set(${JSON.stringify(wakers)});
    for (let i = 0; i < titles.length; ++i) {
      if (titles[i] !== 'tid word cleared' && !titles[i].startsWith('create worker') &&
          !wakers.has(titles[i])) continue;
      provider.buildFlowForInitiator(i);
      for (const a of provider.timelineData().initiatorsData ?? []) {
        arrows.push([titles[a.initiatorIndex], levels[a.initiatorIndex], titles[a.eventIndex]]);
      }
    }
    // Open every track, for the screenshot.
    for (let g = 0; g < data.groups.length; ++g) {
      if (!data.groups[g].expanded) chart.getMainFlameChart().toggleGroupExpand(g);
    }
    return { groups: data.groups.map((g) => ({ name: g.name, startLevel: g.startLevel })), titles, levels, arrows };
  })()`;
  let seen = null;
  for (let tries = 0; tries < 60 && !seen; ++tries) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    try {
      const { result } = await send('Runtime.evaluate',
        { expression: inspect, awaitPromise: true, returnByValue: true }, sessionId);
      // Until the panel has drawn the trace: its tracks, and their entries.
      seen = result.value?.groups ? result.value : null;
    } catch {
      // The panel is not up yet.
    }
  }
  if (!seen) throw new Error('the Performance panel did not load the trace');

  // The five lanes, in order.
  // DevTools orders a process's threads by how many events each has: the
  // demonstration's workers have as many as each other; a learner's
  // threads need not, and each lane is only to be there.
  const shown = seen.groups.map((g) => g.name).filter((name) => lanes.includes(name));
  // A live run's waits (a worker held at stdout's lock, say) add events to
  // some threads, as the scheduler had it: then each lane is only to be there.
  const waited = trace.traceEvents.some((e) => e.cat === 'wait');
  const order = program === 'multiexample' && !waited ? (l) => l : (l) => [...l].sort();
  if (JSON.stringify(order(shown)) !== JSON.stringify(order(lanes))) {
    fail(`lanes ${JSON.stringify(shown)}, not ${JSON.stringify(lanes)}`);
  }
  // Every printed line is a mark.
  for (const line of printed) {
    if (!seen.titles.includes(line)) fail(`no mark for the printed line "${line}"`);
  }
  // Each join's arrow: from a worker's exit to that join's return.
  const arrows = new Set(seen.arrows.map(([from, , to]) => `${from} -> ${to}`));
  // A join whose wait came back at once is a slice of no length at its
  // return, which DevTools binds the arrow to instead.
  for (const { want, or } of joinArrows) {
    if (!arrows.has(want) && !(or && arrows.has(or))) fail(`no arrow ${want}`);
  }
  // Each clone3's arrow to the thread it made.
  // The demonstration's, that is: DevTools draws a creation's arrow only
  // where the new thread's first event lies in a slice of its own (a
  // worker's count), which a learner's thread that prints nothing has not.
  const creations = program === 'multiexample'
    ? trace.traceEvents.filter((t) => t.ph === 'I' && t.cat === 'create' && t.name.startsWith('create'))
    : [];
  for (const e of creations) {
    const want = `${e.name} -> started by clone3`;
    if (!arrows.has(want)) fail(`no arrow ${want}`);
  }
  for (const want of wakeArrows) {
    if (!arrows.has(want)) fail(`no arrow ${want}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
  fs.writeFileSync(shotPath, Buffer.from(data, 'base64'));
  console.log(`devtools check: ${shown.length} lanes in order (${shown.join(', ')}), ` +
    `${printed.length} printed lines, ${joinArrows.length} join arrows, ${wakeArrows.length} wake arrows, ${creations.length} creation arrows; screenshot ${shotPath}`);
} catch (error) {
  fail(error.message);
} finally {
  finish();
}
