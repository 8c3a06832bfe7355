// The board's page: state and controls as JSON over one WebSocket, both
// inputs' captures as binary frames, drawn on the canvas. A frame is asked
// for when the last one has been drawn, so the page sets the pace.
'use strict';

const FRAME_MAGIC = 0x31465a51; // "QZF1"
const FRAME_HEADER = 32;
const DIVISIONS_X = 10;
const DIVISIONS_Y = 8;
const VOLTS_PER_DIV = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5];
const DEFAULT_VDIV = { lv: 0.2, hv: 2 };
const TRIGGER_SOURCES = { 0: ['off'], 1: ['now'], 2: ['in1', 'rising'], 3: ['in1', 'falling'],
  4: ['in2', 'rising'], 5: ['in2', 'falling'], 6: ['ext', 'rising'], 7: ['ext', 'falling'],
  8: ['gen1'], 9: ['gen2'] };
const RECONNECT_MS = 1000;
const MESSAGE_MS = 5000;
const COLOURS = ['#f2c94c', '#56ccf2'];

// What the page holds: the board's state as last sent, the frame shown and
// how many frames it has drawn (read by anyone who wants the page's data).
const quazel = window.quazel = {
  state: null,
  frame: null,
  drawn: 0,
  fps: 0,
  vdiv: [null, null],
  socket: null,
};

const $ = (id) => document.getElementById(id);
let pending = null;      // a frame received and not yet drawn (the newest wins)
let drawScheduled = false;
let rateCount = 0;
let rateSince = performance.now();
let messageTimer = 0;

function si(value, unit, digits = 3) {
  if (!Number.isFinite(value)) return '—';
  const prefixes = [[1e9, 'G'], [1e6, 'M'], [1e3, 'k'], [1, ''], [1e-3, 'm'], [1e-6, 'µ'], [1e-9, 'n']];
  const a = Math.abs(value);
  for (const [scale, p] of prefixes) {
    if (a >= scale * 0.9995 || scale === 1e-9) return Number((value / scale).toPrecision(digits)) + ' ' + p + unit;
  }
  return '0 ' + unit;
}

function say(text) {
  const m = $('message');
  m.textContent = text;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.textContent = ''; }, MESSAGE_MS);
}

// ---- the connection ----

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(scheme + '//' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  quazel.socket = ws;
  ws.onopen = () => {
    $('link').textContent = 'connected';
    $('link').className = 'link up';
    send({ type: 'next' });
  };
  ws.onclose = () => {
    $('link').textContent = 'disconnected';
    $('link').className = 'link';
    setTimeout(connect, RECONNECT_MS);
  };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') return onText(JSON.parse(event.data));
    const frame = parseFrame(event.data);
    if (!frame) return say('a frame the page does not understand');
    pending = frame;
    if (!drawScheduled) {
      drawScheduled = true;
      requestAnimationFrame(drawPending);
    }
  };
}

function send(message) {
  const ws = quazel.socket;
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

function set(key, value) { send({ type: 'set', key, value }); }

function onText(m) {
  if (m.type === 'state') {
    quazel.state = m;
    showState(m);
  } else if (m.type === 'error') {
    say(m.message);
  }
}

function parseFrame(buffer) {
  if (buffer.byteLength < FRAME_HEADER) return null;
  const h = new DataView(buffer, 0, FRAME_HEADER);
  if (h.getUint32(0, true) !== FRAME_MAGIC) return null;
  const samples = h.getUint32(8, true);
  const inputs = h.getUint32(28, true);
  if (buffer.byteLength !== FRAME_HEADER + inputs * samples * 4) return null;
  const traces = [];
  for (let i = 0; i < inputs; i++) traces.push(new Float32Array(buffer, FRAME_HEADER + i * samples * 4, samples));
  return {
    number: h.getUint32(4, true),
    samples,
    trigger: h.getInt32(12, true),
    interval: h.getFloat64(16, true),
    decimation: h.getUint32(24, true),
    traces,
  };
}

// ---- drawing ----

function drawPending() {
  drawScheduled = false;
  if (!pending) return;
  const frame = pending;
  pending = null;
  quazel.frame = frame;
  draw(frame);
  measure(frame);
  quazel.drawn++;
  rateCount++;
  const now = performance.now();
  if (now - rateSince >= 1000) {
    quazel.fps = rateCount * 1000 / (now - rateSince);
    $('rate').textContent = quazel.fps.toFixed(0) + ' frames/s';
    rateCount = 0;
    rateSince = now;
  }
  send({ type: 'next' });
}

function vdivOf(index) {
  const chosen = quazel.vdiv[index];
  if (chosen) return chosen;
  const input = quazel.state && quazel.state.board.acquisition.inputs[index];
  return DEFAULT_VDIV[input ? input.gain : 'lv'];
}

function draw(frame) {
  const canvas = $('scope');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  ctx.fillStyle = '#0b0d10';
  ctx.fillRect(0, 0, w, h);
  drawGrid(ctx, w, h);
  frame.traces.forEach((trace, i) => drawTrace(ctx, trace, w, h, vdivOf(i), COLOURS[i]));
  drawTrigger(ctx, frame, w, h);
  $('tdiv').textContent = si(frame.samples * frame.interval / DIVISIONS_X, 's');
}

function drawGrid(ctx, w, h) {
  ctx.strokeStyle = '#262b31';
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let i = 1; i < DIVISIONS_X; i++) { const x = Math.round(i * w / DIVISIONS_X) + 0.5; ctx.moveTo(x, 0); ctx.lineTo(x, h); }
  for (let i = 1; i < DIVISIONS_Y; i++) { const y = Math.round(i * h / DIVISIONS_Y) + 0.5; ctx.moveTo(0, y); ctx.lineTo(w, y); }
  ctx.stroke();
  ctx.strokeStyle = '#3a414a';
  ctx.beginPath();
  ctx.moveTo(0, h / 2 + 0.5); ctx.lineTo(w, h / 2 + 0.5);
  ctx.moveTo(w / 2 + 0.5, 0); ctx.lineTo(w / 2 + 0.5, h);
  ctx.stroke();
}

// More samples than pixels: each column shows the lowest and highest
// sample that falls in it (nothing is lost between them); fewer: a line.
function drawTrace(ctx, trace, w, h, vdiv, colour) {
  const n = trace.length;
  const scale = -h / (DIVISIONS_Y * vdiv);
  const mid = h / 2;
  const yOf = (v) => Math.max(-1, Math.min(h + 1, mid + v * scale));
  ctx.fillStyle = colour;
  ctx.strokeStyle = colour;
  if (n > w) {
    ctx.beginPath();
    let prevLow = null, prevHigh = null;
    for (let x = 0; x < w; x++) {
      const from = Math.floor(x * n / w), to = Math.floor((x + 1) * n / w);
      let lo = trace[from], hi = lo;
      for (let i = from + 1; i < to; i++) { const v = trace[i]; if (v < lo) lo = v; else if (v > hi) hi = v; }
      // Joined to the column before, so steep edges stay unbroken.
      if (prevLow !== null) { if (hi < prevLow) hi = prevLow; if (lo > prevHigh) lo = prevHigh; }
      prevLow = lo; prevHigh = hi;
      const top = yOf(hi), bottom = yOf(lo);
      ctx.rect(x, top, 1, Math.max(1, bottom - top));
    }
    ctx.fill();
  } else {
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (let i = 0; i < n; i++) {
      const x = i * (w - 1) / Math.max(1, n - 1);
      if (i === 0) ctx.moveTo(x, yOf(trace[i])); else ctx.lineTo(x, yOf(trace[i]));
    }
    ctx.stroke();
  }
}

function triggerInput() {
  const s = quazel.state && TRIGGER_SOURCES[quazel.state.board.acquisition.trigger_source];
  return s ? s[0] : 'off';
}

function drawTrigger(ctx, frame, w, h) {
  ctx.save();
  ctx.setLineDash([6, 4]);
  ctx.lineWidth = 1;
  if (frame.trigger >= 0) {
    const x = Math.round(frame.trigger * w / frame.samples) + 0.5;
    ctx.strokeStyle = '#eb5757';
    ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, h); ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = '#eb5757';
    ctx.beginPath(); ctx.moveTo(x - 7, 0); ctx.lineTo(x + 7, 0); ctx.lineTo(x, 10); ctx.fill();
  }
  const input = triggerInput();
  if (quazel.state && (input === 'in1' || input === 'in2')) {
    const index = input === 'in1' ? 0 : 1;
    const level = quazel.state.board.acquisition.trigger_levels[index];
    const y = Math.round(h / 2 - level * h / (DIVISIONS_Y * vdivOf(index))) + 0.5;
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = COLOURS[index];
    ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(w, y); ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = COLOURS[index];
    ctx.beginPath(); ctx.moveTo(w, y - 7); ctx.lineTo(w, y + 7); ctx.lineTo(w - 12, y); ctx.fill();
  }
  ctx.restore();
  $('trigger-info').textContent = frame.trigger >= 0 ? 'triggered' : 'not triggered (auto)';
}

// ---- measurements ----

function measurements(trace, interval) {
  const n = trace.length;
  let lo = Infinity, hi = -Infinity, sum = 0, squares = 0;
  for (let i = 0; i < n; i++) {
    const v = trace[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v;
    squares += v * v;
  }
  const mean = sum / n;
  // Rising crossings of the mean, with a tenth of the swing as hysteresis.
  const band = (hi - lo) / 10;
  let armed = false, first = -1, last = -1, crossings = 0;
  for (let i = 0; i < n && band > 0; i++) {
    const v = trace[i];
    if (v < mean - band) armed = true;
    else if (armed && v >= mean) {
      armed = false;
      if (first < 0) first = i; else { last = i; crossings++; }
    }
  }
  const frequency = crossings > 0 ? crossings / ((last - first) * interval) : NaN;
  return { pp: hi - lo, mean, rms: Math.sqrt(squares / n), frequency };
}

function measure(frame) {
  const rows = $('measurements').tBodies[0].rows;
  quazel.measurements = frame.traces.map((t) => measurements(t, frame.interval));
  quazel.measurements.forEach((m, i) => {
    for (const cell of rows[i].querySelectorAll('[data-measure]')) {
      const k = cell.dataset.measure;
      cell.textContent = si(m[k], k === 'frequency' ? 'Hz' : 'V');
    }
  });
}

// ---- the state shown ----

// A control being edited keeps what the user typed until it is sent.
function showValue(el, value) {
  if (document.activeElement === el && el.tagName === 'INPUT' && el.type !== 'checkbox') return;
  if (el.type === 'checkbox') el.checked = !!value;
  else if (el.dataset.kind === 'hex') el.value = '0x' + (value >>> 0).toString(16).toUpperCase();
  else if (typeof value === 'number' && el.tagName === 'INPUT') el.value = Number(value.toPrecision(6));
  else el.value = String(value);
}

function showState(s) {
  const b = s.board;
  for (const button of document.querySelectorAll('[data-mode]')) button.classList.toggle('active', button.dataset.mode === s.mode);
  $('viewers').textContent = s.viewers + (s.viewers === 1 ? ' viewer' : ' viewers');
  showValue($('trig-mode'), s.trigger_mode);
  const acq = b.acquisition;
  const [source, edge] = TRIGGER_SOURCES[acq.trigger_source] || ['off'];
  showValue($('trig-source'), source);
  if (edge) showValue($('trig-edge'), edge);
  const levelIndex = source === 'in2' ? 1 : source === 'ext' ? 2 : 0;
  showValue($('trig-level'), acq.trigger_levels[levelIndex]);
  showValue($('trig-delay'), acq.trigger_delay);
  showValue($('decimation'), acq.decimation);
  showValue($('averaging'), acq.averaging);
  acq.inputs.forEach((input, i) => {
    showValue($('in' + (i + 1) + '-gain'), input.gain);
    showValue($('in' + (i + 1) + '-coupling'), input.coupling);
    showValue($('in' + (i + 1) + '-vdiv'), vdivOf(i));
    $('vdiv' + (i + 1)).textContent = si(vdivOf(i), 'V');
  });
  b.generator.forEach((g, i) => {
    const panel = document.querySelectorAll('#generators fieldset')[i];
    for (const el of panel.querySelectorAll('[data-field]')) {
      if (el.tagName !== 'BUTTON') showValue(el, g[el.dataset.field]);
    }
  });
  showBoard(b);
}

function showBoard(b) {
  const id = b.identity;
  const dl = $('identity');
  dl.replaceChildren();
  for (const [name, value] of [['ID', id.id], ['DNA', id.dna], ['Serial', id.serial], ['Library', id.version]]) {
    const dt = document.createElement('dt'); dt.textContent = name;
    const dd = document.createElement('dd'); dd.textContent = value === null ? '—' : value;
    dl.append(dt, dd);
  }
  const hk = b.housekeeping;
  $('leds').querySelectorAll('input').forEach((box, i) => { box.checked = (hk.leds >> i) & 1; });
  for (const el of $('pins').querySelectorAll('[data-key]')) showValue(el, hk[el.dataset.key.slice(3)]);
  const cal = b.calibration;
  const verdict = $('calib-verdict');
  verdict.textContent = cal.plausible ? 'plausible' : 'implausible';
  verdict.className = cal.plausible ? 'plausible' : 'implausible';
  const body = $('calibration').tBodies[0];
  body.replaceChildren();
  for (const w of cal.words) {
    const row = body.insertRow();
    const fullScale = w.name.includes('_fs');
    row.insertCell().textContent = w.name;
    row.insertCell().textContent = fullScale ? w.value.toFixed(4) + ' V' : w.value.toFixed(0);
    row.insertCell().textContent = fullScale ? w.low.toFixed(2) + '…' + w.high.toFixed(2) : w.low + '…' + w.high;
    const v = row.insertCell();
    v.textContent = w.verdict;
    v.className = 'verdict-' + w.verdict;
  }
}

// ---- controls ----

function valueOf(el) {
  switch (el.dataset.kind) {
    case 'boolean': return el.type === 'checkbox' ? el.checked : el.value === 'true';
    case 'number': return Number(el.value);
    case 'integer': return Math.round(Number(el.value));
    case 'hex': return Number(el.value.trim().toLowerCase().startsWith('0x') ? el.value.trim() : '0x' + el.value.trim());
    default: return el.value;
  }
}

function bind(el, key) {
  const kind = el.dataset.kind;
  const event = el.tagName === 'BUTTON' ? 'click' : 'change';
  el.addEventListener(event, () => {
    const value = valueOf(el);
    if ((kind === 'number' || kind === 'integer' || kind === 'hex') && !Number.isFinite(value)) return say(key + ': not a number');
    set(key, value);
  });
  // Enter sends a number at once; leaving the field sends it too (change).
  if (el.tagName === 'INPUT' && el.type !== 'checkbox') el.addEventListener('keydown', (e) => { if (e.key === 'Enter') el.blur(); });
}

function triggerCode() {
  const source = $('trig-source').value, rising = $('trig-edge').value === 'rising';
  const codes = { off: 0, now: 1, in1: rising ? 2 : 3, in2: rising ? 4 : 5, ext: rising ? 6 : 7, gen1: 8, gen2: 9 };
  return codes[source];
}

function buildControls() {
  const template = $('generator');
  for (let i = 1; i <= 2; i++) {
    const panel = template.content.firstElementChild.cloneNode(true);
    panel.querySelector('legend').textContent = 'Output ' + i;
    panel.classList.add('in' + i);
    for (const el of panel.querySelectorAll('[data-field]')) {
      el.id = 'gen' + i + '-' + el.dataset.field.replace('_', '-');
      bind(el, 'gen' + i + '.' + el.dataset.field);
    }
    $('generators').append(panel);
  }
  for (const el of document.querySelectorAll('[data-key]')) bind(el, el.dataset.key);
  for (let i = 0; i < 8; i++) {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = 'led' + i;
    box.addEventListener('change', () => {
      const leds = quazel.state ? quazel.state.board.housekeeping.leds : 0;
      set('hk.leds', box.checked ? leds | (1 << i) : leds & ~(1 << i));
    });
    label.append(box, 'LED' + i);
    $('leds').append(label);
  }
  for (const id of ['trig-source', 'trig-edge']) $(id).addEventListener('change', () => set('trig.source', triggerCode()));
  for (const button of document.querySelectorAll('[data-mode]')) button.addEventListener('click', () => set('acq.mode', button.dataset.mode));
  for (let i = 0; i < 2; i++) {
    const select = $('in' + (i + 1) + '-vdiv');
    for (const v of VOLTS_PER_DIV) select.append(new Option(si(v, 'V'), v));
    select.addEventListener('change', () => {
      quazel.vdiv[i] = Number(select.value);
      if (quazel.state) showState(quazel.state);
      if (quazel.frame) draw(quazel.frame);
    });
  }
  $('export-csv').addEventListener('click', exportCsv);
  $('export-png').addEventListener('click', exportPng);
}

// ---- export ----

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 0);
}

function exportCsv() {
  const f = quazel.frame;
  if (!f) return say('no capture to export yet');
  const lines = ['time_s,in1_V,in2_V'];
  const t0 = f.trigger >= 0 ? f.trigger : 0;
  for (let i = 0; i < f.samples; i++) {
    lines.push(((i - t0) * f.interval).toExponential(6) + ',' + f.traces[0][i] + ',' + f.traces[1][i]);
  }
  download(new Blob([lines.join('\n') + '\n'], { type: 'text/csv' }), 'quazel-capture-' + f.number + '.csv');
}

function exportPng() {
  if (!quazel.frame) return say('no capture to export yet');
  $('scope').toBlob((blob) => download(blob, 'quazel-capture-' + quazel.frame.number + '.png'), 'image/png');
}

buildControls();
connect();
