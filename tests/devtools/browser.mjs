// SPDX-License-Identifier: MIT
// Debian's chromium, headless, driven over the DevTools protocol with
// Debian's node-ws (what puppeteer does, without npm): the checks of the
// trace JSON and of the page share it.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const WebSocket = require(process.env.NODE_WS ?? '/usr/share/nodejs/ws');

// Starts the browser; `send(method, params, session)` is a command and its
// answer, `on(method, handler)` hears events; `close()` ends the browser
// and its helpers and removes its profile.
export async function launch({ width = 1400, height = 900 } = {}) {
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'multiexample-browser-'));
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--remote-debugging-port=0', `--user-data-dir=${userData}`, `--window-size=${width},${height}`];
  // Chromium refuses to start as root with its sandbox; users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = spawn(process.env.CHROMIUM ?? 'chromium', [...args, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe'], detached: true });  // a process group: it and its helpers

  const endpoint = await new Promise((resolve, reject) => {
    let said = '';
    browser.stderr.on('data', (chunk) => {
      said += chunk;
      const m = said.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    browser.on('exit', (code) => reject(new Error(`chromium exited with ${code}: ${said.slice(-500)}`)));
  });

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
  function on(method, handler) {
    listeners.set(method, handler);
  }
  function close() {
    socket.close();
    // Chromium's helpers may still write there for a moment after it exits.
    browser.once('exit', () => {
      try {
        fs.rmSync(userData, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.error(`browser: could not remove ${userData}: ${error.message}`);
      }
    });
    try {
      process.kill(-browser.pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  }
  return { origin: new URL(endpoint).origin.replace('ws:', 'http:'), send, on, close };
}

// A new tab, attached; its session id.
export async function open(browser, url, { width = 1400, height = 900 } = {}) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  await browser.send('Emulation.setDeviceMetricsOverride',
    { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
  if (url) await browser.send('Page.navigate', { url }, sessionId);
  return sessionId;
}
