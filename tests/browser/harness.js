// Starts the real binary on port 80 in a fresh working directory (the suite runs inside a private network
// namespace) and launches Debian's Chromium through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ADMIN_PASSWORD = 'browser-test-admin-pw';
export const BASE = 'http://127.0.0.1';
export const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');

export function portAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

export async function waitFor(cond, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export async function startAppliance() {
  const binary = process.env.SONARCH_BINARY;
  if (!binary || !fs.existsSync(binary)) throw new Error('SONARCH_BINARY is not set to the built program');
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-browser-'));
  const logPath = path.join(workdir, 'stderr.log');
  const log = fs.openSync(logPath, 'w');
  const proc = spawn(binary, [], {
    cwd: workdir,
    env: { ...process.env, SONARCH_ADMIN_PASSWORD: ADMIN_PASSWORD, LANG: 'C.UTF-8' },
    stdio: ['ignore', log, log],
  });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  await waitFor(async () => exited || (await portAccepts(80)), 'port 80');
  if (exited) throw new Error('the appliance ended at start:\n' + fs.readFileSync(logPath, 'utf8'));
  return {
    workdir,
    log: () => fs.readFileSync(logPath, 'utf8'),
    async stop() {
      if (exited) return;
      const done = new Promise((r) => proc.on('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

export async function launchBrowser() {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
           '--disable-quic', '--disable-gpu'],
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}
