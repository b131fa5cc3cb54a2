// SPDX-License-Identifier: MIT
// Opens any run's page (PAGE.html) from file:// in headless Chromium and
// says what it drew, as one line of JSON on standard output: the lanes and
// their names, the marks and the events they hold, the run's events, the
// rows of the replay's table, the elements of the whole page, the details
// of the line that made the most events, selected, and every console
// error, exception or request, which it also counts as a failure. Play is
// pressed and pressed again, so that the replay runs over the drawn page
// too. Of any program: page.mjs checks the
// demonstration's own lines and keys. Saves a screenshot.
//
//   node tests/devtools/loads.mjs PAGE.html SHOT.png
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';
import { runOf } from './run.mjs';

const [pagePath, shotPath] = process.argv.slice(2);
if (!pagePath || !shotPath) {
  console.error('usage: node tests/devtools/loads.mjs PAGE.html SHOT.png');
  process.exit(2);
}
const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
const troubles = [];

const browser = await launch({ width: 1280, height: 800 });
const deadline = setTimeout(() => {
  console.error('page load: timed out');
  browser.close();
  process.exit(1);
}, 120000);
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
  // Drawn once the replay's table has its rows: the script's last step.
  for (let tries = 0; tries < 200; ++tries) {
    if (await evaluate("document.querySelectorAll('.states tbody tr').length > 0").catch(() => false)) break;
    await sleep(250);
  }
  const click = async (selector) => {
    const box = await evaluate(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  await click('#play');
  await sleep(1000);
  await click('#play');
  const seen = await evaluate(`(() => {
    const lanes = document.getElementById('lanes');
    return {
      lanes: [...lanes.querySelectorAll('.lane-name')].map((t) => t.textContent),
      groups: lanes.querySelectorAll('.lane-group').length,
      marks: lanes.querySelectorAll('.event').length,
      // What the marks hold: an event each, or as many as a merged one says.
      held: [...lanes.querySelectorAll('.event')].reduce((sum, m) => sum + Number(m.getAttribute('data-count') || 1), 0),
      merged: lanes.querySelectorAll('.event.merged').length,
      ids: new Set([...lanes.querySelectorAll('.event')].map((m) => m.getAttribute('data-id'))).size,
      rows: [...document.querySelectorAll('.states tbody th')].map((t) => t.textContent),
      legend: [...document.querySelectorAll('.legend li')].map((li) => li.textContent),
      ending: document.querySelector('.ending').textContent,
      elements: document.getElementsByTagName('*').length,
      cursor: Number(document.getElementById('cursor').value),
      loaded: Math.round(performance.getEntriesByType('navigation')[0].loadEventEnd),
      move: (() => {
        const cursor = document.getElementById('cursor');
        const begin = performance.now();
        cursor.value = String(Number(cursor.max) / 2);
        cursor.dispatchEvent(new Event('input'));
        return Math.round(performance.now() - begin);
      })(),
    };
  })()`);
  // The line that made the most events, selected: what its details list.
  seen.line = await evaluate(`(() => {
    const made = (li) => Number((li.textContent.match(/ made (\\d+) event/) || [0, 0])[1]);
    const lines = [...document.querySelectorAll('.code li.made')];
    if (!lines.length) return null;
    const most = lines.reduce((a, b) => (made(b) > made(a) ? b : a));
    most.querySelector('button').click();
    const details = document.querySelector('.details');
    return { made: made(most), listed: details.querySelectorAll('li').length,
             more: details.querySelector('.note')?.textContent ?? '' };
  })()`);
  // The events of the run's threads, each of which the whole run's lanes draw.
  const run = runOf(await evaluate("document.getElementById('run').textContent"));
  const tids = new Set(run.threads.map((t) => t.tid));
  seen.events = run.events.filter((e) => tids.has(e.tid)).length;
  await sleep(300);
  const { data } = await send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(shotPath, Buffer.from(data, 'base64'));
  seen.troubles = troubles;
  console.log(JSON.stringify(seen));
  if (troubles.length) process.exitCode = 1;
} catch (error) {
  console.error(`page load: ${error.message}`);
  process.exitCode = 1;
} finally {
  clearTimeout(deadline);
  browser.close();
}
