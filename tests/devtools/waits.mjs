// SPDX-License-Identifier: MIT
// Opens the timeline tool's page (PREFIX.html) of a run whose threads wait
// in calls, from file:// in headless Chromium, and uses its waits: no
// console error and no network request; selecting a thread's wait in
// WAIT_CALL marks the line of the program that holds WAIT_CODE and says
// who woke it; the details' button goes to the wake, which marks the line
// that holds WAKE_CODE; with the cursor inside the wait, the replay shows
// the thread asleep in that call, at the wait's line. Saves a screenshot
// with the wait selected.
//
//   node tests/devtools/waits.mjs PAGE.html SHOT.png WAIT_CALL WAIT_CODE WAKE_CODE
//
// e.g. WAIT_CALL "pthread_cond_wait(&gate)", WAIT_CODE "pthread_cond_wait(&gate, &lock)",
// WAKE_CODE "pthread_cond_broadcast(&gate)": what to find comes from the
// caller, who reads it from the program's source.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';
import { runOf } from './run.mjs';

const [pagePath, shotPath, waitCall, waitCode, wakeCode] = process.argv.slice(2);
if (!wakeCode) {
  console.error('usage: node tests/devtools/waits.mjs PAGE.html SHOT.png WAIT_CALL WAIT_CODE WAKE_CODE');
  process.exit(2);
}
const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
let failures = 0;
function fail(message) {
  console.error(`waits check: ${message}`);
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
  for (const domain of ['Runtime', 'Log', 'Network', 'Page']) await send(`${domain}.enable`);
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

  // A real click at the middle of the element that the selector finds,
  // scrolled into view first, as a reader would.
  const click = async (selector) => {
    const box = await evaluate(`(() => {
      const target = document.querySelector(${JSON.stringify(selector)});
      target.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = target.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  const current = () => evaluate(`(() => {
    const li = document.querySelectorAll('[aria-current="true"]');
    return { count: li.length, code: li.length ? li[0].querySelector('code').textContent : null,
             line: li.length ? Number(li[0].getAttribute('data-line')) : 0,
             details: document.querySelector('.details').textContent };
  })()`);

  // A worker's wait: the first whose label names the call.
  const wait = await evaluate(`(() => {
    const marks = [...document.querySelectorAll('#lanes .event.block')]
      .filter((g) => !g.getAttribute('aria-label').startsWith('main, ') &&
        g.getAttribute('aria-label').includes(${JSON.stringify(waitCall)}));
    if (!marks.length) return null;
    marks[0].id = 'the-wait';
    const run = (${runOf})(document.getElementById('run').textContent);
    const label = marks[0].getAttribute('aria-label');
    return { label, thread: label.slice(0, label.indexOf(',')), events: run.events.length };
  })()`);
  if (!wait) throw new Error(`no worker's wait in ${waitCall} among the marks`);
  await click('#the-wait');
  let seen = await current();
  if (seen.count !== 1 || !seen.code.includes(waitCode)) {
    fail(`the wait marked ${JSON.stringify(seen.code)}, not the line with ${waitCode}`);
  }
  const waitLine = seen.line;
  if (!seen.details.includes(waitCall) || !seen.details.includes('Woken by ')) {
    fail(`the wait's details do not name its call and its waker: ${seen.details}`);
  }
  const waitDetails = seen.details;
  await sleep(300);
  const { data } = await send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(shotPath, Buffer.from(data, 'base64'));

  // Its waker: the details' button selects the wake, which takes the focus.
  await click('.details button.goto');
  seen = await current();
  if (seen.count !== 1 || !seen.code.includes(wakeCode)) {
    fail(`the wake marked ${JSON.stringify(seen.code)}, not the line with ${wakeCode}`);
  }
  const focused = await evaluate("document.activeElement.classList.contains('woken')");
  if (!focused) fail('the wake\'s mark did not take the focus');
  // And back: the wake's button selects the wait again.
  await click('.details button.goto');
  seen = await current();
  if (seen.line !== waitLine || seen.details !== waitDetails) {
    fail(`the wake's button went to line ${seen.line}, not to the wait's at line ${waitLine}`);
  }

  // The replay inside the wait: the thread is asleep in the call, at its line.
  const row = await evaluate(`(() => {
    // The thread's first wait in the call is the mark selected: the marks
    // are in time order.
    const run = (${runOf})(document.getElementById('run').textContent);
    const tid = run.threads.find((t) => t.name === ${JSON.stringify(wait.thread)}).tid;
    const e = run.events.filter((e) => e.kind === 'block' && e.tid === tid && e.code === ${JSON.stringify(waitCall)})
      .sort((a, b) => a.start - b.start)[0];
    const cursor = document.getElementById('cursor');
    cursor.value = String(Math.floor((e.start + e.end) / 2));
    cursor.dispatchEvent(new Event('input'));
    const tr = [...document.querySelectorAll('.states tbody tr')]
      .find((r) => r.querySelector('th').textContent === ${JSON.stringify(wait.thread)});
    return { state: tr.children[1].textContent, line: tr.children[2].textContent, waiting: tr.classList.contains('waiting') };
  })()`);
  if (!row.state.includes(waitCall) || !row.line.startsWith(`line ${waitLine}`) || !row.waiting) {
    fail(`inside the wait, ${wait.thread}'s row says "${row.state}" at "${row.line}"`);
  }

  for (const trouble of troubles) fail(trouble);
  if (!failures) {
    console.log(`waits check: ${wait.thread}'s ${waitCall} marks line ${waitLine}, its waker its own line, ` +
      `the replay shows the wait; no console error, no request; screenshot ${shotPath}`);
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
