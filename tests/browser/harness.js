// Starts the real binary on port 80 in a fresh working directory (the suite runs inside a private network
// namespace) and launches Debian's Chromium through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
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

// Every appliance the suite started; whatever still runs when the suite's process exits is killed, and
// each one gets SIGTERM from the kernel if this process dies first (setpriv's parent-death signal stays
// across its exec), so no appliance outlives its suite.
const running = new Set();
process.on('exit', () => {
  for (const proc of running) {
    try {
      proc.kill('SIGKILL');
    } catch (err) {
      // already gone
    }
  }
});

// `prepare(workdir)`, when given, runs before the start (for files the appliance reads at start-up).
export async function startAppliance({ prepare } = {}) {
  const binary = process.env.SONARCH_BINARY;
  if (!binary || !fs.existsSync(binary)) throw new Error('SONARCH_BINARY is not set to the built program');
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-browser-'));
  if (prepare) prepare(workdir);
  const logPath = path.join(workdir, 'stderr.log');
  const log = fs.openSync(logPath, 'w');
  const proc = spawn('setpriv', ['--pdeathsig', 'TERM', '--', path.resolve(binary)], {
    cwd: workdir,
    env: { ...process.env, SONARCH_ADMIN_PASSWORD: ADMIN_PASSWORD, LANG: 'C.UTF-8' },
    stdio: ['ignore', log, log],
  });
  running.add(proc);
  let exited = false;
  const ended = new Promise((r) => proc.on('exit', () => {
    exited = true;
    running.delete(proc);
    r();
  }));
  const stop = async () => {
    if (exited) return;
    proc.kill('SIGTERM');
    // An appliance that does not end within a minute is killed: the suite never leaves one behind.
    const timer = setTimeout(() => { if (!exited) proc.kill('SIGKILL'); }, 60000);
    await ended;
    clearTimeout(timer);
  };
  try {
    await waitFor(async () => exited || (await portAccepts(80)), 'port 80');
  } catch (err) {
    await stop();
    throw err;
  }
  if (exited) throw new Error('the appliance ended at start:\n' + fs.readFileSync(logPath, 'utf8'));
  return {
    workdir,
    pid: proc.pid,
    log: () => fs.readFileSync(logPath, 'utf8'),
    stop,
  };
}

export async function launchBrowser(extraArgs = []) {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
           '--disable-quic', '--disable-gpu', ...extraArgs],
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// A PulseAudio daemon of the suite's own (null sink, a real-time sine as the default source) in a
// private XDG_RUNTIME_DIR, which the appliance started afterwards inherits: "default" then captures
// paced audio. Returns { runtimeDir, stop() }.
export function startPulse() {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-pulse-'));
  fs.chmodSync(runtimeDir, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir, HOME: runtimeDir };
  execFileSync('pulseaudio', ['--daemonize=yes', '--exit-idle-time=-1', '-n',
    '--load=module-null-sink sink_name=nullsink', '--load=module-native-protocol-unix'],
  { env, stdio: 'ignore', timeout: 60000 });
  const end = Date.now() + 30000;
  for (;;) {
    try {
      execFileSync('pactl', ['info'], { env, stdio: 'ignore' });
      break;
    } catch (err) {
      if (Date.now() > end) throw new Error('pulseaudio did not come up');
      execFileSync('sleep', ['0.1']);
    }
  }
  execFileSync('pactl', ['load-module', 'module-sine-source', 'source_name=sine', 'rate=8000'], { env, stdio: 'ignore' });
  execFileSync('pactl', ['set-default-source', 'sine'], { env, stdio: 'ignore' });
  process.env.XDG_RUNTIME_DIR = runtimeDir;
  return {
    runtimeDir,
    stop() {
      try {
        const pid = parseInt(fs.readFileSync(path.join(runtimeDir, 'pulse', 'pid'), 'utf8'), 10);
        if (pid > 0) process.kill(pid, 'SIGTERM');
      } catch (err) {
        // already gone
      }
    },
  };
}

// A new browser context logged in as the administrator, on the interface's page. `prepare(page)` runs
// before the first navigation (to watch every request the page makes).
export async function logIn(browser, { contextOptions = { acceptDownloads: true }, prepare } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  if (prepare) await prepare(page);
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await Promise.all([page.waitForURL(BASE + '/'), page.click('button[type=submit]')]);
  return page;
}

// Registers a suite's before and after hooks: a PulseAudio daemon when asked, the appliance and the
// browser. The returned object holds them (appliance, browser, pulse) once the suite has started.
export function suiteSetup({ withPulse = false, prepare } = {}) {
  const suite = {};
  before(async () => {
    if (withPulse) suite.pulse = startPulse();
    suite.appliance = await startAppliance();
    suite.browser = await launchBrowser();
    if (prepare) await prepare(suite);
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.appliance) await suite.appliance.stop();
    if (suite.pulse) suite.pulse.stop();
  });
  return suite;
}
