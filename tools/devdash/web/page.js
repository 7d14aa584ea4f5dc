// devdash's page: polls /page/data and lays out each PC's latest readings. Every text
// in a report comes from the PC and is shown as text only: the DOM is built with
// createElement and text nodes, never from markup.
'use strict';

const POLL_MS = 3000;
const SVG = 'http://www.w3.org/2000/svg';
const cards = new Map();  // PC id -> {root, head, controls, plot, readings, ...}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) {
    if (c === undefined || c === null) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

const DASH = '—';
const has = (v) => v !== undefined && v !== null;

// One decimal below 10 %, whole numbers from there, rounded once from the value itself
// (9.95 is "10 %", not "10.0 %").
function percent(v) {
  if (!has(v) || !Number.isFinite(Number(v))) return DASH;
  const n = Number(v);
  const whole = Math.abs(Math.round(n * 10) / 10) >= 10;
  return `${whole ? Math.round(n) : (Math.round(n * 10) / 10).toFixed(1)} %`;
}

function bytes(v) {
  if (!has(v)) return DASH;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let n = Number(v), i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${n.toFixed(i === 0 || n >= 100 ? 0 : 1)} ${units[i]}`;
}

function usage(used, total) {
  if (!has(used) && !has(total)) return DASH;
  if (has(used) && has(total) && Number(total) > 0) {
    return `${bytes(used)} of ${bytes(total)} (${percent((100 * used) / total)})`;
  }
  return has(used) ? `${bytes(used)} used` : `${bytes(total)} in all`;
}

function duration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds)));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// A time text of the dashboard or a report, as the local time and how long ago (or
// from now) it is; the text itself when it does not read as a time.
function when(text, nowSeconds) {
  if (!has(text)) return DASH;
  const t = Date.parse(text);
  if (Number.isNaN(t)) return String(text);
  const local = new Date(t).toLocaleTimeString();
  const delta = Math.round(t / 1000 - nowSeconds);
  if (Math.abs(delta) < 2) return `${local} (now)`;
  return delta < 0 ? `${local} (${duration(-delta)} ago)` : `${local} (in ${duration(delta)})`;
}

// When Ollama unloads a model: a model kept loaded for good carries an expiry centuries
// away, which reads better as what it means.
function unloads(text, nowSeconds) {
  const t = Date.parse(text);
  if (!Number.isNaN(t) && t / 1000 - nowSeconds > 10 * 365 * 86400) return 'kept loaded';
  return when(text, nowSeconds);
}

function number(v, unit) { return has(v) ? `${Math.round(Number(v) * 10) / 10} ${unit}` : DASH; }

function facts(pairs) {
  const dl = el('dl');
  for (const [name, value, cls] of pairs) {
    dl.append(el('dt', null, name), el('dd', { class: cls }, value));
  }
  return dl;
}

function table(headings, rows, numeric) {
  const head = el('tr');
  headings.forEach((h, i) => head.append(el('th', { class: numeric.includes(i) ? 'num' : null }, h)));
  const t = el('table', null, el('thead', null, head));
  const body = el('tbody');
  for (const r of rows) {
    const tr = el('tr');
    r.forEach((c, i) => tr.append(el('td', { class: numeric.includes(i) ? 'num' : null }, c)));
    body.append(tr);
  }
  t.append(body);
  return t;
}

async function call(method, path, body) {
  const res = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let answer = null;
  try { answer = await res.json(); } catch (e) { answer = null; }
  if (!res.ok) throw new Error((answer && answer.error) || `${res.status} ${res.statusText}`);
  return answer;
}

function setStatus(text, bad) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.className = bad ? 'err' : 'muted';
}

// The pace the agent keeps for an interval the dashboard asks (as the agent bounds it).
function pace(intervalSeconds) {
  const n = Number(intervalSeconds);
  if (!(n > 0)) return 5;
  return Math.min(300, Math.max(2, n));
}

// The time ticks of a span in seconds: a round step giving at most six, each as its
// offset from now.
function ticks(span) {
  const steps = [10, 30, 60, 120, 300, 600, 900, 1800, 3600];
  const step = steps.find((s) => span / s <= 6) || 3600;
  const out = [];
  for (let t = 0; t <= span; t += step) out.push(t);
  return out;
}

function ago(seconds) {
  if (seconds === 0) return 'now';
  return seconds < 60 ? `−${seconds} s` : `−${seconds / 60} min`;
}

// The load plot: CPU and GPU over the span the history covers (a minute at least, the
// last hour at most), 0 to 100 % upwards, with its scale on the left, time ticks below,
// and a gap (shaded, the lines broken) wherever reports are missing: two samples further
// apart than three times the agent's pace.
function plot(history, nowSeconds, spanMax, intervalSeconds) {
  const W = 600, H = 120;
  const gapAfter = 3 * pace(intervalSeconds);
  const first = history.length ? history[0][0] : nowSeconds;
  const span = Math.min(spanMax, Math.max(60, nowSeconds - first));
  const x = (t) => (W * (t - (nowSeconds - span))) / span;
  const y = (v) => H - 4 - ((H - 8) * Math.min(100, Math.max(0, v))) / 100;
  const s = svg('svg', { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', role: 'img' });
  for (const g of [25, 50, 75]) {
    s.append(svg('line', { x1: 0, x2: W, y1: y(g), y2: y(g), stroke: '#e3e6eb', 'stroke-width': 1 }));
  }
  const gaps = [];
  for (let i = 1; i < history.length; i++) {
    if (history[i][0] - history[i - 1][0] > gapAfter) gaps.push([history[i - 1][0], history[i][0]]);
  }
  for (const [from, to] of gaps) {
    s.append(svg('rect', { class: 'gap', x: x(from).toFixed(1), y: 0, width: Math.max(1, x(to) - x(from)).toFixed(1),
      height: H, fill: '#eceef2' }));
  }
  for (const [column, color] of [[1, '#2563eb'], [2, '#d9480f']]) {
    let points = [];
    const flush = () => {
      if (points.length === 1) {
        const [px, py] = points[0].split(',');
        s.append(svg('circle', { cx: px, cy: py, r: 2, fill: color }));
      } else if (points.length > 1) {
        s.append(svg('polyline', {
          points: points.join(' '), fill: 'none', stroke: color, 'stroke-width': 2,
          'vector-effect': 'non-scaling-stroke', 'stroke-linejoin': 'round',
        }));
      }
      points = [];
    };
    let before = null;
    for (const row of history) {
      if (before !== null && row[0] - before > gapAfter) flush();
      before = row[0];
      if (!has(row[column])) { flush(); continue; }
      points.push(`${x(row[0]).toFixed(1)},${y(row[column]).toFixed(1)}`);
    }
    flush();
  }
  const last = history.length ? history[history.length - 1] : [];
  const yaxis = el('div', { class: 'yaxis' }, el('span', null, '100 %'), el('span', null, '50 %'), el('span', null, '0 %'));
  const xaxis = el('div', { class: 'xaxis' });
  for (const t of ticks(span)) {
    const tick = el('span', { class: 'tick' }, ago(t));
    // Through the style object: the page's policy refuses style attributes.
    tick.style.left = `${(100 * (span - t)) / span}%`;
    xaxis.append(tick);
  }
  return el('div', { class: 'plot' }, el('div', { class: 'frame' }, yaxis, s), xaxis, el('div', { class: 'legend' },
    el('span', { class: 'key-cpu' }, `CPU ${percent(last[1])}`),
    el('span', { class: 'key-gpu' }, `GPU ${percent(last[2])}`),
    el('span', null, `last ${duration(span)}`),
    gaps.length ? el('span', { class: 'gaps' }, `${gaps.length} gap${gaps.length === 1 ? '' : 's'} without reports`) : null));
}

function hostSection(r) {
  const h = r.host || {};
  return [
    el('h3', null, 'Host'),
    facts([
      ['Host name', h.hostname, 'pc-host'],
      ['System', h.os || DASH],
      ['Processor', h.cpuModel || DASH],
      ['CPU load', percent(h.cpuPercent), 'cpu-figure'],
      ['Memory', usage(h.memUsedBytes, h.memTotalBytes)],
      ['Up for', has(h.uptimeSeconds) ? duration(h.uptimeSeconds) : DASH],
    ]),
  ];
}

function gpuSection(r) {
  const gpus = Array.isArray(r.gpus) ? r.gpus : [];
  const out = [el('h3', null, 'GPUs')];
  if (!gpus.length) return out.concat(el('p', { class: 'muted' }, 'No GPU readings.'));
  const rows = gpus.map((g) => [
    String(g.index), g.name, g.driver || DASH, percent(g.loadPercent),
    usage(g.memUsedBytes, g.memTotalBytes), number(g.temperatureC, '°C'),
    has(g.powerWatts) ? `${number(g.powerWatts, 'W')}${has(g.powerLimitWatts) ? ` of ${number(g.powerLimitWatts, 'W')}` : ''}` : DASH,
    percent(g.fanPercent),
  ]);
  return out.concat(table(['#', 'Name', 'Driver', 'Load', 'Memory', 'Temperature', 'Power', 'Fan'],
    rows, [0, 3, 5, 6, 7]));
}

function serverLine(s) {
  if (!s.reachable) return el('p', { class: 'err' }, `Not reachable: ${s.error || 'no answer'}`);
  return el('p', { class: 'okay' }, `Answering${s.version ? `, version ${s.version}` : ''}`);
}

function ollamaSection(r, nowSeconds) {
  const out = [el('h3', null, 'Ollama')];
  const o = r.ollama;
  if (!o) return out.concat(el('p', { class: 'muted' }, r.state === 'running' ? 'Not watched.' : 'Not read in this state.'));
  out.push(serverLine(o));
  if (!o.reachable) return out;
  out.push(facts([['Installed models', has(o.installed) ? String(o.installed) : DASH]]));
  const loaded = Array.isArray(o.loaded) ? o.loaded : [];
  if (!loaded.length) return out.concat(el('p', { class: 'muted' }, 'No model loaded.'));
  return out.concat(table(['Loaded model', 'Size', 'In video memory', 'Context', 'Unloads'],
    loaded.map((m) => [m.name, bytes(m.sizeBytes), bytes(m.vramBytes),
      has(m.contextLength) ? String(m.contextLength) : DASH, unloads(m.expiresAt, nowSeconds)]),
    [1, 2, 3]));
}

function comfySection(r, nowSeconds) {
  const out = [el('h3', null, 'ComfyUI')];
  const c = r.comfy;
  if (!c) return out.concat(el('p', { class: 'muted' }, r.state === 'running' ? 'Not watched.' : 'Not read in this state.'));
  out.push(serverLine(c));
  if (!c.reachable) return out;
  const running = Array.isArray(c.running) ? c.running : [];
  const recent = Array.isArray(c.recent) ? c.recent : [];
  for (const j of running) {
    if (j.id && j.startedAt && !jobStarts.has(j.id)) jobStarts.set(j.id, j.startedAt);
  }
  if (jobStarts.size > 1000) jobStarts.delete(jobStarts.keys().next().value);
  out.push(facts([
    ['Video memory', bytes(c.vramBytes)],
    ['Running', running.length ? running.map((j) => `${j.id} since ${when(j.startedAt, nowSeconds)}${runningFor(j, nowSeconds)}`).join('; ') : 'nothing'],
    ['Waiting', String(c.pending ?? 0)],
  ]));
  if (recent.length) {
    out.push(table(['Recent job', 'Finished', 'Took', 'Result', 'Outputs'],
      recent.map((f) => [f.id, when(f.finishedAt, nowSeconds), tookText(f), f.ok ? 'done' : 'failed', String(f.outputs ?? 0)]),
      [2, 4]));
  }
  return out;
}

// When each ComfyUI job was first seen running, by its id: a finished job's report says
// only when it ended, so its start comes from the reports before.
const jobStarts = new Map();

// How long a finished job took, when its start was seen.
function tookText(f) {
  const a = Date.parse(f.startedAt || jobStarts.get(f.id)), b = Date.parse(f.finishedAt);
  if (Number.isNaN(a) || Number.isNaN(b) || b < a) return DASH;
  return duration((b - a) / 1000);
}

function runningFor(j, nowSeconds) {
  const a = Date.parse(j.startedAt);
  if (Number.isNaN(a)) return '';
  return `, for ${duration(Math.max(0, nowSeconds - a / 1000))}`;
}

// What is wrong with a PC, as the summary shows it; empty when nothing is.
function troubleOf(pc, nowSeconds) {
  if (pc.paused) return 'paused: its reports are refused';
  if (pc.state === 'not reported yet') return 'no report yet';
  if (pc.state === 'gone quiet') {
    const t = Date.parse(pc.lastReportAt);
    return Number.isNaN(t) ? 'no recent report' : `no report for ${duration(nowSeconds - t / 1000)}`;
  }
  const r = pc.latest;
  if (!r || pc.state !== 'running') return '';
  const down = [];
  if (r.ollama && !r.ollama.reachable) down.push('Ollama');
  if (r.comfy && !r.comfy.reachable) down.push('ComfyUI');
  return down.length ? `${down.join(' and ')} not answering` : '';
}

function gpuLoad(r) {
  const loads = (r && Array.isArray(r.gpus) ? r.gpus : []).map((g) => g.loadPercent).filter(has);
  return loads.length ? percent(Math.max(...loads)) : DASH;
}

// One row per PC: troubled PCs first, each group in the dashboard's order.
function summary(pcs, nowSeconds) {
  const rows = pcs.map((pc, i) => ({ pc, i, trouble: troubleOf(pc, nowSeconds) }));
  rows.sort((a, b) => (a.trouble ? 0 : 1) - (b.trouble ? 0 : 1) || a.i - b.i);
  const t = table(['PC', 'State', 'Last report', 'CPU', 'GPU', 'Trouble'],
    rows.map(({ pc, trouble }) => [pc.name, pc.paused ? `${pc.state}, paused` : pc.state,
      pc.lastReportAt ? when(pc.lastReportAt, nowSeconds) : 'none yet',
      percent(pc.latest && pc.latest.host ? pc.latest.host.cpuPercent : null), gpuLoad(pc.latest),
      trouble || DASH]), [3, 4]);
  t.id = 'summary';
  t.querySelectorAll('tbody tr').forEach((tr, i) => {
    tr.dataset.pc = rows[i].pc.id;
    if (rows[i].trouble) tr.className = 'troubled';
  });
  return t;
}

function newCard(pc) {
  const card = { id: pc.id };
  card.head = el('div', { class: 'pc-head' });
  card.pause = el('button', { type: 'button', class: 'pause' });
  card.revoke = el('button', { type: 'button', class: 'revoke danger' }, 'Revoke token');
  card.interval = el('input', { type: 'number', min: 1, step: 1, class: 'interval', 'aria-label': 'Interval in seconds' });
  card.setInterval = el('button', { type: 'button', class: 'set-interval' }, 'Set interval');
  card.note = el('span', { class: 'note' });
  card.controls = el('div', { class: 'controls' }, card.pause, card.revoke,
    el('label', null, 'Every ', card.interval, ' s'), card.setInterval, card.note);
  card.plot = el('div');
  card.readings = el('div', { class: 'readings' });
  card.root = el('section', { class: 'pc', 'data-pc': pc.id }, card.head, card.controls,
    el('div', { class: 'body' }, card.plot, card.readings));

  const act = async (what, fn) => {
    card.note.textContent = `${what}…`;
    try {
      await fn();
      card.note.textContent = `${what}: done.`;
    } catch (e) {
      card.note.textContent = `${what}: ${e.message}`;
    }
    refresh();
  };
  card.pause.addEventListener('click', () => {
    const paused = card.paused;
    act(paused ? 'Resuming' : 'Pausing', () => call('POST', `/control/pcs/${card.id}`, { paused: !paused }));
  });
  // Revoking takes a second press within a few seconds: a PC whose token is gone must
  // be paired again.
  let armed = null;
  card.revoke.addEventListener('click', () => {
    if (!armed) {
      card.revoke.textContent = 'Press again to revoke';
      card.revoke.classList.add('armed');
      armed = setTimeout(() => {
        armed = null;
        card.revoke.textContent = 'Revoke token';
        card.revoke.classList.remove('armed');
      }, 4000);
      return;
    }
    clearTimeout(armed);
    armed = null;
    card.revoke.textContent = 'Revoke token';
    card.revoke.classList.remove('armed');
    act('Revoking its tokens', () => call('POST', '/control/revoke', { pc: card.id }));
  });
  const applyInterval = () => {
    const n = Number(card.interval.value);
    if (!Number.isInteger(n) || n < 1) {
      card.note.textContent = 'The interval is a whole number of seconds.';
      return;
    }
    act(`Setting the interval to ${n} s`, () => call('POST', `/control/pcs/${card.id}`, { intervalSeconds: n }));
  };
  card.setInterval.addEventListener('click', applyInterval);
  card.interval.addEventListener('keydown', (e) => { if (e.key === 'Enter') applyInterval(); });
  return card;
}

function update(card, pc, data) {
  card.paused = pc.paused;
  const state = pc.state || 'not reported yet';
  card.head.replaceChildren(...[
    el('h2', { class: 'pc-name' }, pc.name),
    el('span', { class: `badge state state-${state.replace(/\s+/g, '-')}` }, state),
    pc.paused ? el('span', { class: 'badge paused' }, 'paused') : null,
    el('span', { class: 'muted' }, `host ${pc.hostname}`),
    el('span', { class: 'muted' }, `agent ${pc.agentVersion || DASH}`),
    el('span', { class: 'muted last-report' }, `last report ${pc.lastReportAt ? when(pc.lastReportAt, data.nowSeconds) : 'none yet'}`),
    el('span', { class: 'muted' }, `every ${pc.intervalSeconds} s · ${pc.reports} report${pc.reports === 1 ? '' : 's'}`),
  ].filter(Boolean));
  card.pause.textContent = pc.paused ? 'Resume' : 'Pause';
  if (document.activeElement !== card.interval) card.interval.value = String(pc.intervalSeconds);
  card.plot.replaceChildren(plot(pc.history || [], data.nowSeconds, data.historySeconds, pc.intervalSeconds));
  const r = pc.latest;
  if (!r) {
    card.readings.replaceChildren(el('p', { class: 'muted' }, 'No report yet.'));
    return;
  }
  card.readings.replaceChildren(...hostSection(r), ...gpuSection(r),
    ...ollamaSection(r, data.nowSeconds), ...comfySection(r, data.nowSeconds));
}

let busy = false;
async function refresh() {
  if (busy) return;
  busy = true;
  try {
    const data = await call('GET', '/page/data');
    const list = document.getElementById('pcs');
    const seen = new Set();
    for (const pc of data.pcs) {
      seen.add(pc.id);
      let card = cards.get(pc.id);
      if (!card) {
        card = newCard(pc);
        cards.set(pc.id, card);
      }
      update(card, pc, data);
      list.append(card.root);  // keeps the dashboard's order
    }
    for (const [id, card] of cards) {
      if (!seen.has(id)) { card.root.remove(); cards.delete(id); }
    }
    document.getElementById('empty').hidden = data.pcs.length > 0;
    document.getElementById('overview').replaceChildren(...(data.pcs.length ? [summary(data.pcs, data.nowSeconds)] : []));
    setStatus(`Updated ${new Date().toLocaleTimeString()}; refreshes every ${POLL_MS / 1000} s.`, false);
  } catch (e) {
    setStatus(`Couldn't read the dashboard: ${e.message}`, true);
  } finally {
    busy = false;
  }
}

document.getElementById('add-pc').addEventListener('click', async () => {
  try {
    const made = await call('POST', '/control/codes', {});
    document.getElementById('code').textContent = made.code;
    document.getElementById('code-expiry').textContent =
      `works once, until ${new Date(Date.parse(made.expiresAt)).toLocaleTimeString()}`;
    document.getElementById('pair-command').textContent =
      `.\\vintrel-agent.exe pair --allow-http ${location.origin} ${made.code}`;
    document.getElementById('pairing').hidden = false;
  } catch (e) {
    setStatus(`Couldn't make a pairing code: ${e.message}`, true);
  }
});

refresh();
window.setInterval(refresh, POLL_MS);
