// SPDX-License-Identifier: MIT
// Runs axe-core's rules (WCAG 2.1 A and AA, and its best practices) on the
// timeline tool's pages, opened from file:// in headless Chromium, in the
// light and the dark colour scheme: as opened, with an event selected, with
// a source line selected and with the events' table open. Prints each
// violation (rule, impact, element, why) and fails on any.
//
//   node tests/devtools/axe.mjs PAGE.html [PAGE.html ...]
//
// axe-core is vendored (tests/devtools/vendor/README.md): CI reaches
// Debian's packages only.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launch, open } from './browser.mjs';

const pages = process.argv.slice(2);
if (!pages.length) {
  console.error('usage: node tests/devtools/axe.mjs PAGE.html [PAGE.html ...]');
  process.exit(2);
}
const axeSource = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), 'vendor', 'axe.min.js'), 'utf8');
const rules = { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  resultTypes: ['violations'] };

let failures = 0;
function fail(message) {
  console.error(`axe check: ${message}`);
  failures += 1;
  process.exitCode = 1;
}

// What the reader does before each run of the rules: each step leaves the
// page as the next finds it.
const steps = [
  ['as opened', ''],
  ['an event selected', "document.querySelector('#lanes .event').dispatchEvent(new MouseEvent('click', { bubbles: true }))"],
  ['a line selected', "document.querySelector('.code li.made')?.dispatchEvent(new MouseEvent('click', { bubbles: true }))"],
  ['the events\' table open', `(async () => {
    const table = document.querySelector('details.events');
    if (!table) throw new Error('no table of the events');
    table.open = true;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  })()`],
];

// axe leaves the lanes' shapes alone: each mark, band, line and arrow
// must stand out from the lanes' background by 3:1, each word there by
// 4.5:1 (WCAG 2.1's 1.4.11 and 1.4.3). One entry per kind of element and
// its colour, with what it was measured against.
const shapesContrast = `(() => {
  const parse = (text) => (text.match(/[\\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => {
    const c = [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const paper = parse(getComputedStyle(document.documentElement).backgroundColor);
  // A colour seen through an opacity, over the paper.
  const over = (colour, opacity) => colour.slice(0, 3).map((v, k) => v * opacity + paper[k] * (1 - opacity));
  const seen = new Map();
  const measure = (selector, property, least) => {
    document.querySelectorAll(selector).forEach((node) => {
      const style = getComputedStyle(node);
      const colour = over(parse(style[property]), Number(style.opacity) * (parse(style[property])[3] ?? 1));
      const kind = node.getAttribute('class') || node.closest('[class]').getAttribute('class');
      const key = selector + ' ' + kind + ' ' + style[property];
      if (!seen.has(key)) seen.set(key, { what: selector + ' (' + kind + ') ' + property + ' ' + style[property], ratio: ratio(colour, paper), least });
    });
  };
  measure('#lanes .event > rect, #lanes .event > path, #lanes .event > circle', 'fill', 3);
  measure('#lanes .band, #lanes .group-life, #lanes .count, #lanes .arrowhead', 'fill', 3);
  measure('#lanes .life, #lanes .arrow, #lanes .cursor', 'stroke', 3);
  measure('#lanes text', 'fill', 4.5);
  return { paper: 'rgb(' + paper.join(', ') + ')', measured: [...seen.values()] };
})()`;

const browser = await launch({ width: 1280, height: 800 });
const deadline = setTimeout(() => { fail('timed out'); browser.close(); }, 240000);
try {
  for (const pagePath of pages) {
    for (const scheme of ['light', 'dark']) {
      const session = await open(browser, null, { width: 1280, height: 800 });
      const send = (method, params = {}) => browser.send(method, params, session);
      const evaluate = async (expression) => {
        const { result, exceptionDetails } = await send('Runtime.evaluate',
          { expression, awaitPromise: true, returnByValue: true });
        if (exceptionDetails) {
          throw new Error(`${expression.slice(0, 80)}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        }
        return result.value;
      };
      await send('Runtime.enable');
      await send('Page.enable');
      await send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
      await send('Page.navigate', { url: pathToFileURL(path.resolve(pagePath)).href });
      for (let tries = 0; tries < 120; ++tries) {
        if (await evaluate("document.querySelectorAll('#lanes .event').length > 0").catch(() => false)) break;
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      if (!await evaluate(`matchMedia('(prefers-color-scheme: ${scheme})').matches`)) {
        fail(`${pagePath}: the page is not in the ${scheme} scheme`);
      }
      await evaluate(axeSource);
      let count = 0;
      for (const [name, action] of steps) {
        if (action) await evaluate(action);
        const violations = await evaluate(`axe.run(document, ${JSON.stringify(rules)}).then((r) => r.violations.map((v) =>
          ({ id: v.id, impact: v.impact, help: v.help,
             nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })) })))`);
        for (const v of violations) {
          count += v.nodes.length;
          for (const node of v.nodes) {
            fail(`${pagePath} (${scheme}, ${name}): ${v.id} (${v.impact}): ${node.target}: ` +
              `${v.help}. ${node.summary.replace(/\s+/g, ' ')}`);
          }
        }
      }
      const shapes = await evaluate(shapesContrast);
      for (const m of shapes.measured.filter((m) => m.ratio < m.least)) {
        count += 1;
        fail(`${pagePath} (${scheme}): ${m.what} stands out from the lanes' ${shapes.paper} by ` +
          `${m.ratio.toFixed(2)}:1, under ${m.least}:1`);
      }
      const marks = await evaluate("document.querySelectorAll('#lanes .event').length");
      console.log(`axe check: ${pagePath} (${scheme}): ${marks} marks, ${count} violations in ${steps.length} states, ` +
        `${shapes.measured.length} kinds of shape and colour in the lanes measured`);
      await browser.send('Target.closeTarget', { targetId: (await send('Target.getTargetInfo')).targetInfo.targetId });
    }
  }
} catch (error) {
  fail(error.message);
} finally {
  clearTimeout(deadline);
  browser.close();
}
if (failures) console.error(`axe check: ${failures} violations or troubles`);
