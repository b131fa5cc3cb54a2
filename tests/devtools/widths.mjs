// SPDX-License-Identifier: MIT
// Opens the timeline tool's page (PAGE.html) from file:// in headless
// Chromium at 800, 1280 and 1920 px wide, with an event selected, the
// cursor in the run's middle and the events' table open, and checks at
// each width: the page never scrolls sideways; the panes' boxes (lanes,
// source, replay, details, the cursor's table, the output) do not overlap;
// no heading, caption, label, button or cell has text running out of its
// box; and below 1000 px the source is under the lanes. Saves a screenshot
// per width, SHOT-800.png and so on.
//
//   node tests/devtools/widths.mjs PAGE.html SHOT
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';

const [pagePath, shotPrefix] = process.argv.slice(2);
if (!pagePath || !shotPrefix) {
  console.error('usage: node tests/devtools/widths.mjs PAGE.html SHOT');
  process.exit(2);
}
let failures = 0;
function fail(message) {
  console.error(`widths check: ${message}`);
  failures += 1;
  process.exitCode = 1;
}

// What is measured, in the page: the panes' boxes, which pairs overlap,
// and which text boxes are narrower than their text.
const measure = `(() => {
  const box = (selector) => {
    const node = document.querySelector(selector);
    if (!node) return null;
    const r = node.getBoundingClientRect();
    return { selector, left: r.left, right: r.right, top: r.top + scrollY, bottom: r.bottom + scrollY };
  };
  const panes = ['.lanes', '.source', '.replay', '.details', 'details.events', '.states', '.output']
    .map(box).filter(Boolean);
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 &&
    b.top < a.bottom - 0.5;
  // A pane inside another is no overlap: the tables are inside the replay.
  const inside = (a, b) => document.querySelector(a.selector).contains(document.querySelector(b.selector)) ||
    document.querySelector(b.selector).contains(document.querySelector(a.selector));
  const overlaps = [];
  panes.forEach((a, i) => panes.slice(i + 1).forEach((b) => {
    if (!inside(a, b) && overlap(a, b)) overlaps.push(a.selector + ' and ' + b.selector);
  }));
  const texts = 'h1, h2, caption, summary, label, button, th, td, .legend li, .ending, .how, output';
  const overflowing = [...document.querySelectorAll(texts)]
    .filter((node) => node.clientWidth > 0 && node.scrollWidth > node.clientWidth + 1)
    .map((node) => node.tagName.toLowerCase() + (node.className ? '.' + node.className : '') + ' "' +
      node.textContent.slice(0, 40) + '" ' + node.scrollWidth + ' > ' + node.clientWidth);
  // An element that reaches past the page's right edge.
  const past = [...document.querySelectorAll('body *')]
    .filter((node) => node.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5 &&
      !node.closest('.source, .code') && node.getClientRects().length)
    .slice(0, 5).map((node) => node.tagName.toLowerCase() + (node.id ? '#' + node.id : ''));
  return { scrollWidth: document.documentElement.scrollWidth, innerWidth, overlaps, overflowing, past,
    lanes: box('.lanes'), source: box('.source'), height: document.documentElement.scrollHeight };
})()`;

const browser = await launch({ width: 1280, height: 900 });
const deadline = setTimeout(() => { fail('timed out'); browser.close(); }, 120000);
try {
  const session = await open(browser, null, { width: 1280, height: 900 });
  const send = (method, params = {}) => browser.send(method, params, session);
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression.slice(0, 80)}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  };
  const settle = () => evaluate('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
  await send('Runtime.enable');
  await send('Page.enable');
  await send('Page.navigate', { url: pathToFileURL(path.resolve(pagePath)).href });
  for (let tries = 0; tries < 120; ++tries) {
    if (await evaluate("document.querySelectorAll('#lanes .event').length > 0").catch(() => false)) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  // The page as a reader has it in use: the last event selected (its
  // details and line shown), the cursor in the middle (every thread's
  // state and line), the events' table open.
  await evaluate(`(() => {
    const marks = document.querySelectorAll('#lanes .event');
    marks[marks.length - 1].dispatchEvent(new MouseEvent('click', { bubbles: true }));
    const cursor = document.getElementById('cursor');
    cursor.value = String(Math.round(Number(cursor.max) / 2));
    cursor.dispatchEvent(new Event('input', { bubbles: true }));
    const table = document.querySelector('details.events');
    if (table) table.open = true;
  })()`);
  for (const width of [800, 1280, 1920]) {
    await send('Emulation.setDeviceMetricsOverride', { width, height: 900, deviceScaleFactor: 1, mobile: false });
    await settle();
    await settle();
    const m = await evaluate(measure);
    if (m.scrollWidth > m.innerWidth) {
      fail(`${width} px: the page scrolls sideways (${m.scrollWidth} px wide): ${m.past.join(', ')}`);
    }
    for (const pair of m.overlaps) fail(`${width} px: ${pair} overlap`);
    for (const text of m.overflowing) fail(`${width} px: text runs out of its box: ${text}`);
    if (width < 1000 && !(m.source.top >= m.lanes.bottom)) {
      fail(`${width} px: the source (top ${m.source.top}) is not under the lanes (bottom ${m.lanes.bottom})`);
    }
    if (width >= 1000 && !(m.source.left >= m.lanes.right)) {
      fail(`${width} px: the source (left ${m.source.left}) is not beside the lanes (right ${m.lanes.right})`);
    }
    await send('Emulation.setDeviceMetricsOverride', { width, height: Math.min(Math.ceil(m.height), 4000),
      deviceScaleFactor: 1, mobile: false });
    await settle();
    const { data } = await send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(`${shotPrefix}-${width}.png`, Buffer.from(data, 'base64'));
    console.log(`widths check: ${width} px: ${m.scrollWidth} px wide, ${m.overlaps.length} overlaps, ` +
      `${m.overflowing.length} overflowing texts; screenshot ${shotPrefix}-${width}.png`);
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
