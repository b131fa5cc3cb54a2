// SPDX-License-Identifier: MIT
// The page with a big run: opens a page of the timeline tool (PAGE.html)
// from file:// in headless Chromium, as a reader does, and prints what it
// costs: its size, the time from the navigation to the first frame drawn,
// the time from a wheel event to the frame after the zoom's redraw, the
// replay's frames a second, the time a click on the source line that made
// the most events takes to the frame after, and the page's elements; each
// judged against its target. Figures, not a test: a busy machine makes
// them worse. Exits non-zero only where the page could not be measured or
// its script threw.
//
//   node bench/page.mjs PAGE.html [SECONDS]
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from '../tests/devtools/browser.mjs';

const [pagePath, secondsArg] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node bench/page.mjs PAGE.html [SECONDS]');
  process.exit(2);
}
const replaySeconds = Number(secondsArg ?? 3);
const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
const width = 1280;
const height = 800;

// Put in the page before its own script: the first frame after the load,
// each wheel event's next frame after the page's handler, and a frame
// counter. A frame is drawn when a rAF callback has run and the task after
// it starts: the paint lies between them.
const probe = `(() => {
  const afterFrame = (done) => requestAnimationFrame(() => setTimeout(done, 0));
  window.__bench = { drawn: null, zooms: [], frames: 0 };
  window.addEventListener('load', () => afterFrame(() => { window.__bench.drawn = performance.now(); }));
  window.addEventListener('wheel', () => {
    const begin = performance.now();
    afterFrame(() => window.__bench.zooms.push(performance.now() - begin));
  }, { capture: true, passive: true });
  const count = () => { ++window.__bench.frames; requestAnimationFrame(count); };
  requestAnimationFrame(count);
})();`;

const browser = await launch({ width, height });
const deadline = setTimeout(() => {
  console.error('page bench: timed out');
  browser.close();
  process.exit(1);
}, 300000);
const troubles = [];
browser.on('Runtime.exceptionThrown', (p) => troubles.push(`exception: ${p.exceptionDetails.text} ${p.exceptionDetails.exception?.description ?? ''}`));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

try {
  const session = await open(browser, null, { width, height });
  const send = (method, params = {}) => browser.send(method, params, session);
  await send('Runtime.enable');
  await send('Page.enable');
  await send('Page.addScriptToEvaluateOnNewDocument', { source: probe });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  };
  await send('Page.navigate', { url: pageUrl });
  for (let tries = 0; ; ++tries) {
    if (await evaluate('window.__bench && window.__bench.drawn !== null').catch(() => false)) break;
    if (tries > 1000) throw new Error('the page never drew');
    await sleep(50);
  }
  const drawn = await evaluate('window.__bench.drawn');
  const elements = await evaluate("document.getElementsByTagName('*').length");
  const marks = await evaluate("document.querySelectorAll('#lanes .event').length");

  // Zooms in and out around the middle of the lanes, one at a time: each
  // waits for the frame after the one before.
  const box = await evaluate(`(() => {
    const r = document.getElementById('lanes').getBoundingClientRect();
    return { x: r.x + r.width * 0.6, y: r.y + Math.min(r.height / 2, 60) };
  })()`);
  const wheel = async (deltaY) => {
    const before = await evaluate('window.__bench.zooms.length');
    await send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: box.x, y: box.y, deltaX: 0, deltaY });
    for (let tries = 0; tries < 400; ++tries) {
      if (await evaluate(`window.__bench.zooms.length > ${before}`)) return;
      await sleep(10);
    }
    throw new Error('a zoom never drew');
  };
  for (let k = 0; k < 6; ++k) await wheel(-100);
  for (let k = 0; k < 6; ++k) await wheel(100);
  const zooms = await evaluate('window.__bench.zooms');

  // The whole run again, then Play from the start for a few seconds.
  await evaluate("document.getElementById('lanes').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))");
  await sleep(200);
  const frames = await evaluate(`new Promise((resolve) => {
    const play = document.getElementById('play');
    const cursor = document.getElementById('cursor');
    play.click();
    const begin = { frames: window.__bench.frames, time: performance.now(), at: Number(cursor.value) };
    setTimeout(() => {
      const end = { frames: window.__bench.frames, time: performance.now(), at: Number(cursor.value) };
      play.click();
      resolve({ frames: end.frames - begin.frames, ms: end.time - begin.time, moved: end.at - begin.at });
    }, ${replaySeconds * 1000});
  })`);
  const fps = frames.frames / (frames.ms / 1000);

  // The source line that made the most events, selected by a click: the
  // time to the frame after its events are marked and listed.
  const line = await evaluate(`new Promise((resolve) => {
    const made = (li) => Number((li.textContent.match(/ made (\\d+) event/) || [0, 0])[1]);
    const lines = [...document.querySelectorAll('.code li.made')];
    if (!lines.length) return resolve(null);
    const most = lines.reduce((a, b) => (made(b) > made(a) ? b : a));
    const begin = performance.now();
    most.querySelector('button').click();
    requestAnimationFrame(() => setTimeout(() => resolve({ made: made(most), ms: performance.now() - begin })));
  })`);
  if (frames.moved <= 0) throw new Error('Play did not move the cursor');

  const bytes = fs.statSync(pagePath).size;
  const rows = [
    ['page size, MB', bytes / 1e6, 2, '<', 5],
    ['load to first frame, ms', drawn, 0, '<', 1000],
    ['zoom to frame, median ms', median(zooms), 1, '<', 100],
    ['zoom to frame, slowest ms', Math.max(...zooms), 1, null, null],
    [`replay, frames a second (${replaySeconds} s)`, fps, 1, '>=', 30],
    ...(line ? [[`selecting a line of ${line.made} events, ms`, line.ms, 1, '<', 100]] : []),
    ['elements in the page', elements, 0, null, null],
    ['marks in the lanes', marks, 0, null, null],
  ];
  console.log(`${path.basename(pagePath)}: ${zooms.length} zooms, then Play for ${replaySeconds} s`);
  console.log('');
  console.log(`${'the page'.padEnd(40)}${'value'.padStart(10)}   target`);
  for (const [name, value, decimals, relation, target] of rows) {
    const met = relation === '<' ? value < target : value >= target;
    const judged = relation ? `   ${relation} ${target}`.padEnd(11) + (met ? 'met' : 'MISSED') : '';
    console.log(`${name.padEnd(40)}${value.toFixed(decimals).padStart(10)}${judged}`);
  }
  if (troubles.length) {
    console.log('');
    troubles.forEach((t) => console.log(`page: ${t}`));
    process.exitCode = 1;
  }
} catch (error) {
  console.error(`page bench: ${error.message}`);
  process.exitCode = 1;
} finally {
  clearTimeout(deadline);
  browser.close();
}
