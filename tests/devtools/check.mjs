// SPDX-License-Identifier: MIT
// Opens a timeline JSON in the Performance panel of Chromium's own DevTools,
// as a Chrome user does with "Load profile", and checks what the panel made
// of it: the program's five lanes in the order main, worker 0 to 3, every
// printed line among their marks, and each join's arrow from its worker's
// exit. Saves a screenshot of the panel.
//
//   node tests/devtools/check.mjs TRACE.json SHOT.png
//
// Drives Debian's chromium over the DevTools protocol with Debian's node-ws
// (what puppeteer does, without npm): headless, with remote debugging, so
// that the browser serves its DevTools at /devtools/trace_app.html; the JSON
// is served at the same origin by intercepting the request for it.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const WebSocket = require(process.env.NODE_WS ?? '/usr/share/nodejs/ws');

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
const processPid = trace.traceEvents.find((e) => e.name === 'process_name' && e.args.name === 'multiexample').pid;
const lanes = trace.traceEvents
  .filter((e) => e.name === 'thread_name' && e.pid === processPid)
  .map((e) => `${e.args.name} (${e.tid})`);
const printed = trace.traceEvents.filter((e) => e.cat === 'output').map((e) => e.name);
const flows = trace.traceEvents.filter((e) => e.ph === 's' && e.cat === 'join').map((e) => e.id);

const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'multiexample-devtools-'));
const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--remote-debugging-port=0', `--user-data-dir=${userData}`, '--window-size=1400,900'];
// Chromium refuses to start as root with its sandbox; users are not root.
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = spawn(process.env.CHROMIUM ?? 'chromium', [...args, 'about:blank'],
  { stdio: ['ignore', 'ignore', 'pipe'], detached: true });  // a process group: it and its helpers
const deadline = setTimeout(() => { fail('timed out'); finish(); }, 90000);

const endpoint = await new Promise((resolve, reject) => {
  let said = '';
  browser.stderr.on('data', (chunk) => {
    said += chunk;
    const m = said.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  browser.on('exit', (code) => reject(new Error(`chromium exited with ${code}: ${said.slice(-500)}`)));
});
const origin = new URL(endpoint).origin.replace('ws:', 'http:');

// A minimal client of the protocol: a command, its answer; events by name.
const socket = new WebSocket(endpoint, { perMessageDeflate: false });
await new Promise((resolve) => socket.once('open', resolve));
let nextId = 0;
const pending = new Map();
const listeners = new Map();
socket.on('message', (data) => {
  const message = JSON.parse(data);
  if (message.id !== undefined) {
    const { resolve, reject } = pending.get(message.id);
    pending.delete(message.id);
    if (message.error) reject(new Error(message.error.message));
    else resolve(message.result);
  } else {
    listeners.get(message.method)?.(message.params, message.sessionId);
  }
});
function send(method, params = {}, sessionId = undefined) {
  const id = ++nextId;
  socket.send(JSON.stringify({ id, method, params, sessionId }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

function finish() {
  clearTimeout(deadline);
  socket.close();
  // Chromium's helpers may still write there for a moment after it exits.
  browser.once('exit', () => {
    try {
      fs.rmSync(userData, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (error) {
      console.error(`devtools check: could not remove ${userData}: ${error.message}`);
    }
  });
  try {
    process.kill(-browser.pid, 'SIGTERM');
  } catch {
    // Already gone.
  }
}

try {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const traceUrl = `${origin}/trace.json`;
  listeners.set('Fetch.requestPaused', (params, session) => {
    send('Fetch.fulfillRequest', {
      requestId: params.requestId, responseCode: 200,
      responseHeaders: [{ name: 'Content-Type', value: 'application/json' }],
      body: fs.readFileSync(jsonPath).toString('base64'),
    }, session);
  });
  await send('Fetch.enable', { patterns: [{ urlPattern: traceUrl }] }, sessionId);
  await send('Emulation.setDeviceMetricsOverride',
    { width: 1400, height: 900, deviceScaleFactor: 1, mobile: false }, sessionId);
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
    for (let i = 0; i < titles.length; ++i) {
      if (titles[i] !== 'tid word cleared') continue;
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
  const shown = seen.groups.map((g) => g.name).filter((name) => lanes.includes(name));
  if (JSON.stringify(shown) !== JSON.stringify(lanes)) {
    fail(`lanes ${JSON.stringify(shown)}, not ${JSON.stringify(lanes)}`);
  }
  // Every printed line is a mark.
  for (const line of printed) {
    if (!seen.titles.includes(line)) fail(`no mark for the printed line "${line}"`);
  }
  // Each join's arrow: from a worker's exit to that join's return.
  const arrows = new Set(seen.arrows.map(([from, , to]) => `${from} -> ${to}`));
  for (const id of flows) {
    const want = `tid word cleared -> join worker ${id} returns`;
    if (!arrows.has(want)) fail(`no arrow ${want}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
  fs.writeFileSync(shotPath, Buffer.from(data, 'base64'));
  console.log(`devtools check: ${shown.length} lanes in order (${shown.join(', ')}), ` +
    `${printed.length} printed lines, ${flows.length} join arrows; screenshot ${shotPath}`);
} catch (error) {
  fail(error.message);
} finally {
  finish();
}
