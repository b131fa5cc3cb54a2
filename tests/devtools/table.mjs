// SPDX-License-Identifier: MIT
// Opens the timeline tool's page (PAGE.html) from file:// in headless
// Chromium and uses the events' table, the lanes in words: nothing is made
// until it is opened; opened, it has a row per event of the window (a page
// of 200 at most, the next at a button's press), each row saying what the
// event's mark says (thread, time, what, line); a row's button selects the
// event in the lanes, and selecting a mark marks its row and scrolls the
// table to it, even one beyond the rows made; a zoom shows only the new
// window's events.
//
//   node tests/devtools/table.mjs PAGE.html
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';
import { runOf } from './run.mjs';

const [pagePath] = process.argv.slice(2);
if (!pagePath) {
  console.error('usage: node tests/devtools/table.mjs PAGE.html');
  process.exit(2);
}
let failures = 0;
function fail(message) {
  console.error(`table check: ${message}`);
  failures += 1;
  process.exitCode = 1;
}

const browser = await launch({ width: 1280, height: 900 });
const deadline = setTimeout(() => { fail('timed out'); browser.close(); }, 90000);
try {
  const session = await open(browser, null, { width: 1280, height: 900 });
  const send = (method, params = {}) => browser.send(method, params, session);
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`${expression.slice(0, 80)}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  };
  await send('Runtime.enable');
  await send('Page.enable');
  await send('Page.navigate', { url: pathToFileURL(path.resolve(pagePath)).href });
  for (let tries = 0; tries < 120; ++tries) {
    if (await evaluate("document.querySelectorAll('#lanes .event').length > 0").catch(() => false)) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  // A real click at the middle of the element that the selector finds.
  const click = async (selector) => {
    const box = await evaluate(`(() => {
      const node = document.querySelector(${JSON.stringify(selector)});
      node.scrollIntoView({ block: 'center' });
      const r = node.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
    await settle();
  };
  // A <details> says it was toggled in a task of its own: after two frames
  // it has.
  const settle = () => evaluate('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
  // The table as the reader finds it: each row's cells and the mark its
  // button selects, that mark's name, and the caption's window.
  const table = () => evaluate(`(() => {
    const rows = [...document.querySelectorAll('details.events tbody tr')].map((tr) => {
      const id = tr.querySelector('button[data-event]').getAttribute('data-event');
      const mark = document.querySelector('#lanes .event[data-id="' + id + '"]');
      return { id, cells: [...tr.cells].map((td) => td.textContent), current: tr.getAttribute('aria-current') === 'true',
        mark: mark && mark.getAttribute('aria-label'), merged: !mark || mark.classList.contains('merged') };
    });
    const caption = document.querySelector('details.events caption').textContent;
    const more = document.querySelector('details.events .more');
    return { rows, caption, more: more.hidden ? null : more.textContent };
  })()`);
  // The whole run's events, which the lanes show at first: a mark each, or
  // a merged mark for those too close together to draw apart.
  const marks = runOf(await evaluate("document.getElementById('run').textContent")).events.length;

  let seen = await table();
  if (seen.rows.length) fail(`the closed table has ${seen.rows.length} rows: it is made only when opened`);
  await click('details.events summary');
  seen = await table();
  const shown = Math.min(marks, 200);
  if (seen.rows.length !== shown) fail(`opened, the table has ${seen.rows.length} rows, for ${marks} events (${shown} at first)`);
  if ((marks > 200) !== (seen.more !== null)) fail(`${marks} events and the button for more is ${seen.more}`);
  // Each row says what its mark says: "thread, time[ to time]: what; line
  // place" (a merged mark says how many it holds instead).
  for (const row of seen.rows.filter((r) => !r.merged)) {
    const [thread, time, what, line] = row.cells;
    const said = `${thread}, ${time}: ${what}; ${line === 'none of the program' ? 'no line of the program' : `line ${line}`}`;
    if (row.mark !== said) {
      fail(`row ${row.id} says ${JSON.stringify(said)}, its mark ${JSON.stringify(row.mark)}`);
      break;
    }
  }
  if (marks > 200) {
    await click('details.events .more');
    const more = await table();
    if (more.rows.length !== Math.min(marks, 400)) fail(`after "${seen.more}", ${more.rows.length} rows`);
  }

  // A row's button selects its event: the mark, the details and the row.
  const pick = seen.rows[Math.min(3, seen.rows.length - 1)];
  await click(`details.events button[data-event="${pick.id}"]`);
  const picked = await evaluate(`({ selected: [...document.querySelectorAll('#lanes .event.selected')].map((g) => g.getAttribute('data-id')),
    heading: document.querySelector('.details h2').textContent })`);
  if (picked.selected.join() !== pick.id) fail(`the row of event ${pick.id} selected marks ${picked.selected.join()}`);
  if (picked.heading !== pick.cells[2]) fail(`the row "${pick.cells[2]}" selected, the details say "${picked.heading}"`);
  seen = await table();
  const current = seen.rows.filter((row) => row.current).map((row) => row.id);
  if (current.join() !== pick.id) fail(`after the row's button, the rows marked current are ${current.join()}`);
  // The last mark selected in the lanes marks its row, made if it was not.
  // (Its event, a merged mark's first, taken before the click: a selected
  // event is drawn alone, and the lanes may be drawn anew.)
  const last = await evaluate("[...document.querySelectorAll('#lanes .event')].pop().getAttribute('data-id')");
  await evaluate("[...document.querySelectorAll('#lanes .event')].pop().dispatchEvent(new MouseEvent('click', { bubbles: true }))");
  seen = await table();
  const lastRow = seen.rows.filter((row) => row.current).map((row) => row.id);
  if (lastRow.join() !== last) fail(`selecting the last mark (${last}) marked rows ${lastRow.join()}`);
  // ... and scrolls the table's box to it.
  const inSight = await evaluate(`(() => {
    const box = document.querySelector('details.events .rows').getBoundingClientRect();
    const row = document.querySelector('details.events tr[aria-current="true"]').getBoundingClientRect();
    return row.top >= box.top && row.bottom <= box.bottom;
  })()`);
  if (!inSight) fail('the selected event\'s row is out of the table\'s sight');

  // Zoomed in, the window's events alone, each meeting the caption's window.
  const wholeRows = seen.rows.length;
  await evaluate("document.querySelector('#lanes').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))");
  for (let k = 0; k < 6; ++k) {
    await send('Input.dispatchKeyEvent', { type: 'keyDown', key: '+', text: '+', code: 'Equal' });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key: '+', code: 'Equal' });
  }
  seen = await table();
  const window = seen.caption.match(/from ([\d.]+) ms to ([\d.]+) ms/);
  if (!window) fail(`the caption names no window: ${seen.caption}`);
  else {
    const [from, to] = [Number(window[1]), Number(window[2])];
    const outside = seen.rows.filter((row) => {
      const times = row.cells[1].match(/[\d.]+/g).map(Number);
      return times[0] > to + 0.001 || times[times.length - 1] < from - 0.001;
    });
    if (outside.length) fail(`zoomed to ${from}-${to} ms, rows outside it: ${outside.map((row) => row.cells[1]).join(', ')}`);
    if (!(seen.rows.length < wholeRows) && marks > 1) fail(`zoomed in, ${seen.rows.length} rows, as many as the whole run's ${wholeRows}`);
  }
  if (!failures) {
    console.log(`table check: ${pagePath}: ${marks} events, ${shown} rows when opened, each as its mark says it; ` +
      `a row selects its event and a mark its row; zoomed in, ${seen.caption.replace(/^The/, 'the')}`);
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
