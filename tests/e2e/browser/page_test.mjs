// devdash's page in headless Chromium, driven through Playwright's driver, after a real
// agent has reported to it:
//   - "Add a PC" shows a code the agent pairs with, and the PC appears with its host
//     name and CPU figure;
//   - pausing it on the page makes the agent's next report get 403, and the agent logs
//     the paused warning once;
//   - a PC whose host and model names hold markup shows them as text (no script runs);
//   - the interval and revoke buttons reach the dashboard.
// With --screenshot FILE it instead makes the picture of the page with one PC reporting.
//
// Usage: node page_test.mjs --devdash PROGRAM --agent PROGRAM [--wine WINE-RUN]
//          --modules NODE_MODULES [--screenshot FILE]
// The agent is the Windows build under Wine when --wine is given (it reads the PC's host
// name and load), otherwise the native build. Exit status 77: skipped (no Playwright, or
// Chromium can't start).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const PAUSED_WARNING =
  'warning: This PC is paused on the dashboard, so its reports are refused. Turn it back on from the dashboard.';
const MARKUP_HOST = '<img src=x onerror=alert(1)>';
const MARKUP_MODEL = '<b onmouseover=alert(2)>llama3.1:8b</b>';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

let chromium;
try {
  chromium = createRequire(path.join(path.resolve(args.modules || '.'), 'x.js'))('playwright-core').chromium;
} catch (e) {
  console.log(`skipped: playwright-core is not installed in ${args.modules} (scripts/bootstrap installs it): ${e.message}`);
  process.exit(SKIP);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'devdash-page-'));
const children = [];
let failures = 0;
const fail = (what) => { console.log(`FAIL: ${what}`); failures++; };
const ok = (what) => console.log(`ok: ${what}`);
const check = (cond, what) => (cond ? ok(what) : fail(what));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The limit only says when to give up, which isn't what the test is about: on a machine
// busy with other work it has room (VINTREL_WAIT_ROOM times the seconds given, 3 unless
// set), and the wait still ends as soon as the probe holds.
const waitRoom = Number(process.env.VINTREL_WAIT_ROOM || 3);
async function until(seconds, what, probe) {
  const end = Date.now() + seconds * waitRoom * 1000;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`${what} didn't happen within ${seconds * waitRoom} s${last instanceof Error ? `: ${last.message}` : ''}`);
}

function start(program, argv, logName, env = {}) {
  const log = fs.openSync(path.join(work, logName), 'w');
  const child = spawn(program, argv, { stdio: ['ignore', log, log], env: { ...process.env, ...env } });
  children.push(child);
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r(code ?? signal)));
  return child;
}

function cleanup() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}

async function startDevdash() {
  const portFile = path.join(work, 'dd.port');
  start(args.devdash, ['--listen', '127.0.0.1:0', '--db', path.join(work, 'dd.db'), '--port-file', portFile,
    '--interval', '2'], 'dd.log');
  const port = await until(10, 'devdash listening', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim());
  return `http://127.0.0.1:${port}`;
}

async function request(dash, method, p, body, headers = {}) {
  const res = await fetch(dash + p, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { json = null; }
  return { status: res.status, json, text };
}

const control = async (dash, method, p, body) => (await request(dash, method, `/control/${p}`, body)).json;

// A token as the agent gets it at pairing.
async function pair(dash, code, hostname) {
  const r = await request(dash, 'POST', '/api/agents/pair', { agentVersion: '0.3.0', code, hostname });
  if (r.status !== 200) throw new Error(`pairing answered ${r.status}: ${r.text}`);
  return r.json;
}

const timeText = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

// A report exactly as the agent writes it, with every section filled.
function fullReport({ hostname, cpu, gpu, model = 'llama3.1:8b' }) {
  const now = Date.now();
  return {
    v: 1, state: 'running', sentAt: timeText(now), agent: { version: '0.3.0' },
    host: {
      hostname, os: 'Windows 11 Pro', cpuModel: 'AMD Ryzen 9 7950X 16-Core Processor', cpuPercent: cpu,
      memUsedBytes: 41 * 2 ** 30, memTotalBytes: 64 * 2 ** 30, uptimeSeconds: 3 * 86400 + 5 * 3600 + 720,
    },
    gpus: [{
      index: 0, name: 'NVIDIA GeForce RTX 4090', driver: '560.94', loadPercent: gpu,
      memUsedBytes: Math.round(18.5 * 2 ** 30), memTotalBytes: 24 * 2 ** 30, temperatureC: 71,
      powerWatts: 402.5, powerLimitWatts: 450, fanPercent: 64,
    }],
    ollama: {
      reachable: true, error: null, version: '0.5.7',
      loaded: [{ name: model, sizeBytes: 6_654_289_920, vramBytes: 6_654_289_920, expiresAt: timeText(now + 4 * 60_000),
        contextLength: 8192 },
        // Ollama's expiry for a model kept loaded for good (keep_alive -1).
        { name: 'nomic-embed-text', sizeBytes: 577_000_000, vramBytes: 577_000_000,
          expiresAt: '2318-08-06T13:56:47Z', contextLength: 2048 }],
      installed: 12,
    },
    comfy: {
      reachable: true, error: null, version: '0.3.10', vramBytes: 24 * 2 ** 30,
      running: [{ id: '8f2c1e7a-5b1d-4c3e-9a77-2d4f1b6e0c11', startedAt: timeText(now - 42_000) }],
      pending: 2,
      recent: [
        { id: '1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed', finishedAt: timeText(now - 95_000), ok: true, outputs: 4 },
        { id: '6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b', finishedAt: timeText(now - 310_000), ok: false, outputs: 0 },
      ],
    },
  };
}

const postReport = (dash, token, report) =>
  request(dash, 'POST', '/api/agents/report', report, { Authorization: `Bearer ${token}` });

async function launch() {
  try {
    return await chromium.launch({
      executablePath: process.env.VINTREL_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      timeout: 30_000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-component-update',
        '--disable-domain-reliability', '--no-pings'],
    });
  } catch (e) {
    console.log(`skipped: Chromium can't start: ${e.message.split('\n')[0]}`);
    cleanup();
    process.exit(SKIP);
  }
}

// The page, with every dialog, script error and request elsewhere recorded.
async function openPage(browser, dash) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const seen = { dialogs: [], errors: [], elsewhere: [] };
  page.on('dialog', (d) => { seen.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('pageerror', (e) => seen.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('request', (r) => { if (!r.url().startsWith(`${dash}/`)) seen.elsewhere.push(r.url()); });
  await page.goto(`${dash}/`);
  return { page, seen };
}

const card = (page, id) => page.locator(`section.pc[data-pc="${id}"]`);
const textOf = async (locator) => (await locator.textContent())?.trim();

async function screenshot(out) {
  const dash = await startDevdash();
  const browser = await launch();
  const code = (await control(dash, 'POST', 'codes', { name: 'Studio PC' })).code;
  const { token } = await pair(dash, code, 'studio-pc');
  // A second PC whose reports stop for a while, and a third that is paused.
  const render = (await pair(dash, (await control(dash, 'POST', 'codes', { name: 'Render box' })).code, 'render-box')).token;
  // A minute of reports, a second apart, with a load that rises and falls.
  for (let i = 0; i < 60; i++) {
    const cpu = Math.round(10 * (35 + 25 * Math.sin(i / 6) + 6 * Math.sin(i * 1.7))) / 10;
    const gpu = Math.round(10 * Math.min(100, 70 + 28 * Math.sin(i / 9 + 1) + 3 * Math.cos(i * 2.3))) / 10;
    const r = await postReport(dash, token, fullReport({ hostname: 'studio-pc', cpu, gpu }));
    if (r.status !== 200) throw new Error(`report ${i} answered ${r.status}: ${r.text}`);
    if (i < 22 || i >= 44) {
      const other = fullReport({ hostname: 'render-box', cpu: Math.round(cpu / 2), gpu: Math.round(gpu * 0.9) });
      other.comfy = { ...other.comfy, reachable: false, error: 'connection refused', running: [], recent: [], pending: 0 };
      await postReport(dash, render, other);
    }
    await sleep(1000);
  }
  const laptop = (await pair(dash, (await control(dash, 'POST', 'codes', { name: 'Laptop' })).code, 'laptop')).token;
  await postReport(dash, laptop, fullReport({ hostname: 'laptop', cpu: 8.2, gpu: 0 }));
  const laptopId = (await control(dash, 'GET', 'pcs')).find((p) => p.name === 'Laptop').id;
  await control(dash, 'POST', `pcs/${laptopId}`, { paused: true });
  const { page } = await openPage(browser, dash);
  await until(10, 'the PC on the page', async () => (await textOf(card(page, 1).locator('.cpu-figure'))) !== '—');
  await page.click('#add-pc');
  await until(10, 'a pairing code', async () => (await textOf(page.locator('#code'))) !== '');
  await page.screenshot({ path: out, fullPage: true });
  await browser.close();
  console.log(`wrote ${out}`);
}

async function test() {
  const dash = await startDevdash();
  const browser = await launch();
  const { page, seen } = await openPage(browser, dash);
  await page.locator('#empty').waitFor({ state: 'visible', timeout: 10_000 });
  ok('the page, with no PC yet');

  // "Add a PC": a fresh code, which the agent pairs with.
  await page.click('#add-pc');
  const code = await until(10, 'a pairing code', async () => textOf(page.locator('#code')));
  check(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(code), `a pairing code (${code})`);
  check((await textOf(page.locator('#pair-command'))) === `.\\vintrel-agent.exe pair --allow-http ${dash} ${code}`,
    'the pairing command beside it');
  const hostname = os.hostname();
  const paired = await pair(dash, code, hostname);
  const configFile = path.join(work, 'config.json');
  fs.writeFileSync(configFile, JSON.stringify({ dashboard: dash, token: paired.token, name: paired.name, ollama: '', comfy: '' }));
  const agentArgs = ['run'];
  let agent;
  if (args.wine) {
    agent = start(args.wine, [args.agent, ...agentArgs], 'agent.log',
      { VINTREL_AGENT_CONFIG: `Z:${configFile.replaceAll('/', '\\')}` });
  } else {
    agent = start(args.agent, agentArgs, 'agent.log', { VINTREL_AGENT_CONFIG: configFile });
  }
  const agentLog = () => fs.readFileSync(path.join(work, 'agent.log'), 'utf8').replace(/\r/g, '');
  const pcs = await control(dash, 'GET', 'pcs');
  const id = pcs[0].id;

  // The PC appears, running, with its host name and CPU figure once its agent has read one.
  const mine = card(page, id);
  try {
    await until(60, 'a report with a CPU figure', async () => {
      const r = await control(dash, 'GET', `pcs/${id}/report`);
      return r && r.report && (!args.wine || r.report.host.cpuPercent !== null) && r.report;
    });
    await until(10, 'the PC running on the page', async () => (await textOf(mine.locator('.state'))) === 'running');
  } catch (e) {
    fail(`${e.message}; the agent's log: ${agentLog()}`);
    throw e;
  }
  const latest = (await control(dash, 'GET', `pcs/${id}/report`)).report;
  check((await textOf(mine.locator('.pc-name'))) === paired.name, `the PC's name (${paired.name})`);
  check((await textOf(mine.locator('.pc-host'))) === latest.host.hostname, `its host name (${latest.host.hostname})`);
  if (args.wine) {
    check(latest.host.hostname.toLowerCase() === hostname.toLowerCase(), 'the host name is the machine\'s');
    const cpu = await until(10, 'the CPU figure', async () => {
      const t = await textOf(mine.locator('.cpu-figure'));
      return /^\d+(\.\d)? %$/.test(t) && t;
    });
    ok(`its CPU figure (${cpu})`);
  }
  const head = await textOf(mine.locator('.pc-head'));
  check(head.includes('agent 0.3.0'), 'the agent version');
  check(!/null|undefined|NaN/.test(head), `no missing value shown as such (${head})`);

  // Pause: the agent's next report is refused with 403, and it says so once.
  await mine.locator('button.pause').click();
  await until(10, 'the paused badge', async () => (await mine.locator('.badge.paused').count()) === 1);
  check((await textOf(mine.locator('button.pause'))) === 'Resume', 'the button now resumes');
  const reportsSent = async () =>
    (await control(dash, 'GET', 'requests')).requests.filter((r) => r.path === '/api/agents/report');
  await until(20, 'a report refused with 403', async () => (await reportsSent()).some((r) => r.status === 403));
  ok('the next report got 403');
  await until(5, 'the paused warning', async () => agentLog().includes(PAUSED_WARNING)).catch(() => {});
  // The agent waits a minute after that refusal: no report comes meanwhile.
  await sleep(2500);
  const log = agentLog().split('\n').map((l) => l.replace(/^\d\d:\d\d:\d\d /, ''));
  check(log.filter((l) => l === PAUSED_WARNING).length === 1, 'the paused warning, once');
  const sent = await reportsSent();
  const first403 = sent.findIndex((r) => r.status === 403);
  check(first403 === sent.length - 1, `no report after the refused one (${sent.length - 1 - first403})`);
  await mine.locator('button.pause').click();
  await until(10, 'resumed', async () => (await control(dash, 'GET', `pcs/${id}`)).paused === false);
  ok('resumed from the page');
  agent.kill('SIGINT');
  await Promise.race([agent.exited, sleep(10_000)]);

  // A PC whose texts hold markup: shown as text, nothing runs.
  const other = await pair(dash, (await control(dash, 'POST', 'codes', {})).code, MARKUP_HOST);
  const otherId = (await control(dash, 'GET', 'pcs')).find((p) => p.hostname === MARKUP_HOST).id;
  const taken = await postReport(dash, other.token, fullReport({ hostname: MARKUP_HOST, cpu: 41, gpu: 88, model: MARKUP_MODEL }));
  check(taken.status === 200, `the report with markup taken (${taken.status} ${taken.text})`);
  const theirs = card(page, otherId);
  await until(10, 'the PC with markup on the page', async () => (await textOf(theirs.locator('.pc-host'))) === MARKUP_HOST);
  await sleep(1000);  // time for anything that would run to run
  check((await textOf(theirs.locator('.pc-name'))) === MARKUP_HOST, 'its name shown as text');
  check(await theirs.locator('.pc-host').isVisible(), 'its host name visible as text');
  check(await page.getByText(MARKUP_MODEL, { exact: true }).isVisible(), 'the model name shown as text');
  check((await page.locator('img, b').count()) === 0, 'no element made from a report');
  check(seen.dialogs.length === 0, `no dialog (${seen.dialogs.join('; ')})`);
  check((await textOf(theirs.locator('.cpu-figure'))) === '41 %', 'its CPU figure');
  const gpus = await textOf(theirs.locator('table').first());
  check(gpus.includes('NVIDIA GeForce RTX 4090') && gpus.includes('71 °C') && gpus.includes('64 %'), 'its GPU row');
  const readings = await textOf(theirs.locator('.readings'));
  check(readings.includes('Waiting2') && readings.includes('failed'), 'its ComfyUI queue and recent jobs');
  check(readings.includes('kept loaded'), 'a model kept loaded for good says so');
  check((await theirs.locator('.plot polyline, .plot circle').count()) > 0, 'its load plot');

  // Percentages are rounded once, from the value itself.
  const rounded = await page.evaluate(() => [percent(9.95), percent(9.94), percent(10.4), percent(99.5), percent(null)]);
  check(JSON.stringify(rounded) === JSON.stringify(['10 %', '9.9 %', '10 %', '100 %', '—']),
    `percentages rounded once (${rounded.join(', ')})`);

  // A third PC with a gap in its reports, a ComfyUI job seen running and then finished,
  // and then paused: the summary puts it first with its trouble, its plot shows the gap,
  // and the job's duration shows.
  const gappy = await pair(dash, (await control(dash, 'POST', 'codes', { name: 'Gappy PC' })).code, 'gappy-pc');
  const gappyId = (await control(dash, 'GET', 'pcs')).find((p) => p.name === 'Gappy PC').id;
  const job = '8f2c1e7a-5b1d-4c3e-9a77-2d4f1b6e0c11';
  await postReport(dash, gappy.token, fullReport({ hostname: 'gappy-pc', cpu: 12, gpu: 30 }));
  await sleep(7500);  // more than three times the agent's pace of 2 s
  await postReport(dash, gappy.token, fullReport({ hostname: 'gappy-pc', cpu: 14, gpu: 31 }));
  const gcard = card(page, gappyId);
  await until(10, 'the running job seen', async () => (await textOf(gcard.locator('.readings'))).includes(`${job} since`));
  const finished = fullReport({ hostname: 'gappy-pc', cpu: 15, gpu: 32 });
  finished.comfy.running = [];
  finished.comfy.recent = [{ id: job, finishedAt: timeText(Date.now()), ok: true, outputs: 1 }];
  await postReport(dash, gappy.token, finished);
  const took = await until(10, 'the finished job', async () => {
    const row = gcard.locator('tr', { hasText: job });
    if ((await row.count()) !== 1) return false;
    return textOf(row.locator('td').nth(2));
  });
  check(/^\d+ s$/.test(took) && Number.parseInt(took, 10) >= 42, `the finished job's duration (${took})`);
  await until(10, 'the gap in its plot', async () => (await gcard.locator('.plot rect.gap').count()) >= 1);
  ok('its plot shows the gap');
  check((await gcard.locator('.plot polyline').count()) >= 2, 'its lines break at the gap');
  check((await textOf(gcard.locator('.plot .yaxis'))).replace(/\s+/g, '') === '100%50%0%', 'the plot\'s scale');
  check((await gcard.locator('.plot .tick').count()) >= 2 && (await textOf(gcard.locator('.plot .tick').first())) === 'now',
    'the plot\'s time ticks');
  await control(dash, 'POST', `pcs/${gappyId}`, { paused: true });
  const summaryRows = async () => page.locator('#summary tbody tr').evaluateAll((rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
  // The PC with markup has gone quiet by now, and the agent's PC stopped, which is no
  // trouble: the two troubled ones come first, in the dashboard's order.
  const rows = await until(10, 'the summary with the troubled PCs first', async () => {
    const r = await summaryRows();
    return r.length === 3 && r[1][0] === 'Gappy PC' && r[1][5] === 'paused: its reports are refused' && r;
  });
  ok('the summary: one row per PC, the troubled ones first');
  check(rows[0][0] === MARKUP_HOST && /^no report for \d+ s$/.test(rows[0][5]) && rows[0][3] === '41 %' &&
    rows[0][4] === '88 %', `a PC gone quiet: its trouble and last loads (${rows[0]})`);
  check(rows[1][1] === 'running, paused' && rows[1][3] === '15 %' && rows[1][4] === '32 %',
    `the paused PC's state and loads (${rows[1]})`);
  check(rows[2][0] === paired.name && rows[2][1] === 'stopping' && rows[2][5] === '—',
    `a stopped PC, no trouble, last (${rows[2]})`);
  check((await page.locator('#summary tr.troubled').count()) === 2, 'the troubled rows marked');

  // The interval and revoke buttons.
  await theirs.locator('input.interval').fill('7');
  await theirs.locator('button.set-interval').click();
  await until(10, 'the new interval', async () => (await control(dash, 'GET', `pcs/${otherId}`)).intervalSeconds === 7);
  const answer = await postReport(dash, other.token, fullReport({ hostname: MARKUP_HOST, cpu: 40, gpu: 80 }));
  check(answer.status === 200 && answer.json.intervalSeconds === 7, 'the next report is answered with the interval');
  await theirs.locator('button.revoke').click();
  await theirs.locator('button.revoke').click();
  await until(10, 'the token revoked', async () =>
    (await control(dash, 'GET', `pcs/${otherId}`)).tokens.every((t) => t.revoked));
  const revoked = await postReport(dash, other.token, fullReport({ hostname: MARKUP_HOST, cpu: 40, gpu: 80 }));
  check(revoked.status === 401, `the next report after revoking gets 401 (${revoked.status})`);

  check(seen.errors.length === 0, `no script error or refused content (${seen.errors.join('; ')})`);
  check(seen.elsewhere.length === 0, `nothing fetched from elsewhere (${seen.elsewhere.join(' ')})`);
  await browser.close();
}

try {
  if (args.screenshot) await screenshot(args.screenshot);
  else await test();
} catch (e) {
  fail(e.stack || String(e));
}
cleanup();
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
