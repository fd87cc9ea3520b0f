'use strict';

// The page's state. Everything it shows comes from native events and command
// results; payload members that are null (absent values, non-finite numbers)
// show as "--" or the empty text.
let connected = false;
// From a connect's start until its "connection-status" true (or its failure).
let connectPending = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;
// Rows of time and sales; the native side keeps as many trades waiting (kTradeRows).
const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

const { invoke, listen } = window.tarnwick;
const el = (id) => document.getElementById(id);

const symbolInput = el('symbol-input');
const connectBtn = el('connect-btn');
const statusDot = el('status-dot');
const statusText = el('status-text');
const depthSlider = el('depth-slider');
const depthValue = el('depth-value');
const statsCheckbox = el('stats-checkbox');
const aotCheckbox = el('aot-checkbox');
const luldCheckbox = el('luld-checkbox');
const luldDot = el('luld-dot');
const settingsBtn = el('settings-btn');
const prefsBtn = el('prefs-btn');
const settingsOverlay = el('settings-overlay');
const settingsRemote = el('settings-remote');
const settingsLuld = el('settings-luld');
const settingsApikey = el('settings-apikey');
const apikeyToggle = el('apikey-toggle');
const settingsSave = el('settings-save');
const settingsCancel = el('settings-cancel');
const companyInfo = el('company-info');
const statsBar = el('stats-bar');
const volumeBar = el('volume-bar');
const statPressure = el('stat-pressure');
const statZscore = el('stat-zscore');
const statDelta = el('stat-delta');
const statTicks = el('stat-ticks');
const statVol = el('stat-vol');
const statVwap = el('stat-vwap');
const tobBid = el('tob-bid');
const tobSpread = el('tob-spread');
const tobAsk = el('tob-ask');
const luldBar = el('luld-bar');
const luldUp = el('luld-up');
const luldDown = el('luld-down');
const bookContainer = el('book-container');
const bookBody = el('book-body');
const tasScroll = el('tas-scroll');
const tasBody = el('tas-body');
const spreadDisplay = el('spread-display');
const updateCount = el('update-count');
const staleBadge = el('stale-badge');
const recBadge = el('rec-badge');
const pageNotice = el('page-notice');
const bookFlag = el('book-flag');
const feedReadout = el('feed-readout');
const settingsRecStatus = el('prefs-rec-status');
const prefsZoom = el('prefs-zoom');
const chartPane = el('chart-pane');
const chartCanvas = el('chart-canvas');
const chartSpan = el('chart-span');

// ---- Formatting -----------------------------------------------------------

function finite(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function text(v) {
  if (typeof v === 'string') return v;
  return v === null || v === undefined ? '' : String(v);
}

function fmtPrice(p) {
  const v = finite(p);
  if (v === null) return '--';
  return v >= 1 ? v.toFixed(2) : v.toFixed(4);
}

function fmtVolume(v) {
  const n = finite(v);
  if (n === null) return '--';
  if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
  if (n >= 1000) return (n / 1000).toFixed(0) + 'K';
  return n.toFixed(0);
}

function fmtSize(v) {
  const n = finite(v);
  return n === null ? '' : String(n);
}

function td(row, content, cls) {
  const cell = document.createElement('td');
  cell.textContent = content;
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

function fire(cmd, args) {
  invoke(cmd, args).catch((err) => console.error(`${cmd} failed:`, err));
}

// ---- Connection -----------------------------------------------------------

function showConnection(isConnected, symbol) {
  connected = isConnected === true;
  // A new connection's book and feed start afresh; without one there is nothing to warn about.
  clearFeedHealth();
  statusDot.className = connected ? 'connected' : 'disconnected';
  statusText.textContent = connected ? text(symbol) || 'Connected' : 'Disconnected';
  connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
  connectBtn.className = connected ? 'connected' : '';
  connectBtn.disabled = false;
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (!symbol) return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting…';
  connectBtn.disabled = true;
  clearTrades();
  resetStats();
  connectPending = true;
  try {
    await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (err) {
    connectPending = false;
    statusText.textContent = 'Error: ' + text(err);
    connectBtn.disabled = false;
  }
  // On success the button stays disabled until "connection-status" arrives.
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await invoke('disconnect');
  } catch (err) {
    statusText.textContent = 'Error: ' + text(err);
  }
  connectBtn.disabled = false;
}

// ---- Depth ----------------------------------------------------------------

// Only the value at rest reaches the native side: each change restarts the wait.
function scheduleDepth(depth) {
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(() => {
    depthDebounceTimer = null;
    fire('set_depth', { depth });
  }, DEPTH_DEBOUNCE_MS);
}

function showDepth(depth) {
  depthValue.textContent = String(depth);
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  scheduleDepth(depth);
}

function adjustDepth(delta) {
  const current = parseInt(depthSlider.value, 10);
  const next = Math.min(parseInt(depthSlider.max, 10), Math.max(parseInt(depthSlider.min, 10), current + delta));
  if (next === current) return;
  depthSlider.value = String(next);
  showDepth(next);
}

// ---- Ladder ---------------------------------------------------------------

function exchangeName(name) {
  const s = text(name);
  return s === '' ? 'L1' : s;
}

// Writes a cell's text only when it differs, keeping its text node, so an
// unchanged cell costs no style or layout work.
function setText(cell, value) {
  const node = cell.firstChild;
  if (node) {
    if (node.data !== value) node.data = value;
  } else if (value !== '') {
    cell.textContent = value;
  }
}

// Rows more than NEAR_ROWS above or below a table's scrolled view are "far".
// Which rows those are follows from the height of a drawn row: 17 px at the
// design size, but the zoom and the font (a fallback font, a larger text
// size) decide it, so it is measured from a rendered row. Far rows take the
// same height (styles.css), so the scroll range stays as rows turn far or
// near. The limits are taken from scroll and resize events, so an update
// never reads the layout before writing to it.
const NEAR_ROWS = 5;

// A far row's cells are not laid out (display: none), which makes an update
// cost what the rows on screen cost; they are drawn again before they scroll
// into view, as scroll events come before the frame that shows the new rows.
// `onNear(first, last)` is told the near rows after a scroll or a resize.
class FarRows {
  constructor(scroller, body, onNear = () => {}) {
    this.scroller = scroller;
    this.body = body;
    this.onNear = onNear;
    this.rowHeight = 17;
    this.farRowHeight = this.rowHeight;
    this.first = 0;
    this.last = Infinity;
    // One drawn row is watched: the engine reports its size after laying it
    // out, when it is first watched and again only when it changes (zoom,
    // font), so the height costs no layout read, per update or per scroll.
    this.watched = null;
    this.rowSize = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const tr = entry.target;
      if (tr !== this.watched || !tr.isConnected || tr.hasAttribute('data-far')) return;
      const height = entry.borderBoxSize[0].blockSize;
      if (height > 0 && height !== this.rowHeight) {
        this.rowHeight = height;
        // Deferred a frame, as for the scroller's own resize below.
        requestAnimationFrame(() => this.update());
      }
    });
    scroller.addEventListener('scroll', () => this.update(), { passive: true });
    // Deferred a frame: marking rows inside the observer can resize the
    // scroller again, which the engine reports as an undelivered-notification
    // error.
    new ResizeObserver(() => requestAnimationFrame(() => this.update())).observe(scroller);
  }

  isNear(n) {
    return n >= this.first && n <= this.last;
  }

  mark(tr, n) {
    const far = !this.isNear(n);
    if (far !== tr.hasAttribute('data-far')) tr.toggleAttribute('data-far', far);
  }

  update() {
    const view = this.scroller.clientHeight;
    const top = this.scroller.scrollTop;
    if (this.farRowHeight !== this.rowHeight) {
      this.farRowHeight = this.rowHeight;
      this.body.style.setProperty('--far-row-height', this.rowHeight + 'px');
    }
    this.first = Math.floor(top / this.rowHeight) - NEAR_ROWS;
    this.last = Math.ceil((top + view) / this.rowHeight) + NEAR_ROWS;
    const rows = this.body.rows;
    for (let n = 0; n < rows.length; n++) this.mark(rows[n], n);
    this.onNear(Math.max(0, this.first), Math.min(rows.length - 1, this.last));
    this.watch();
  }

  // Keeps a drawn row watched: the second in view, once the watched one has
  // turned far or gone (not the first: under a header with a collapsed
  // border, the table's first row is taller by the border).
  watch() {
    const w = this.watched;
    if (w && w.isConnected && !w.hasAttribute('data-far')) return;
    if (w) this.rowSize.unobserve(w);
    const rows = this.body.rows;
    this.watched = rows.length > 0 ? rows[Math.min(Math.max(this.first + NEAR_ROWS + 1, 0), rows.length - 1)] : null;
    if (this.watched) this.rowSize.observe(this.watched);
  }
}

const ladderRows = new FarRows(bookContainer, bookBody);

function ladderRow() {
  const tr = document.createElement('tr');
  td(tr, '', 'bid-size');
  td(tr, '');
  td(tr, '', 'bid-price');
  td(tr, '│');
  td(tr, '', 'ask-price');
  td(tr, '');
  td(tr, '', 'ask-size');
  return tr;
}

// Level i takes as many rows as the longer of its two exchange lists; all rows
// of a level share its band colour. The rows on screen are rewritten in place
// and missing ones are built off-screen and added in one step: rebuilding the
// whole body (about a thousand cells at 50 levels) made every update restyle
// and lay out every cell, where rewriting lays out only the cells that changed.
function renderBook(bids, asks) {
  const rows = bookBody.rows;
  const shown = rows.length;
  const added = document.createDocumentFragment();
  const levels = Math.max(bids.length, asks.length);
  let n = 0;
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidPairs = bid && Array.isArray(bid.exchanges) ? bid.exchanges : [];
    const askPairs = ask && Array.isArray(ask.exchanges) ? ask.exchanges : [];
    const count = Math.max(bidPairs.length, askPairs.length, 1);
    const band = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let r = 0; r < count; r++, n++) {
      const b = bidPairs[r];
      const a = askPairs[r];
      const tr = n < shown ? rows[n] : added.appendChild(ladderRow());
      if (tr.className !== band) tr.className = band;
      ladderRows.mark(tr, n);
      const cells = tr.cells;
      setText(cells[0], b ? fmtSize(b[1]) : '');
      setText(cells[1], b ? exchangeName(b[0]) : '');
      setText(cells[2], r === 0 && bid ? fmtPrice(bid.price) : '');
      setText(cells[4], r === 0 && ask ? fmtPrice(ask.price) : '');
      setText(cells[5], a ? exchangeName(a[0]) : '');
      setText(cells[6], a ? fmtSize(a[1]) : '');
    }
  }
  while (bookBody.rows.length > n) bookBody.lastElementChild.remove();
  if (added.firstChild) bookBody.appendChild(added);
  ladderRows.watch();
}

// ---- Statistics -----------------------------------------------------------

function setStat(node, content, cls) {
  setText(node, content);
  const name = cls ? 'stat-value ' + cls : 'stat-value';
  if (node.className !== name) node.className = name;
}

function trend(bull, bear) {
  if (bull) return 'stat-bull';
  return bear ? 'stat-bear' : '';
}

function signed(v, digits) {
  return (v >= 0 ? '+' : '') + v.toFixed(digits);
}

function updateStats(p) {
  const pressure = finite(p.pressure);
  if (pressure === null) setStat(statPressure, '--');
  else setStat(statPressure, pressure.toFixed(2), trend(pressure > 1.05, pressure < 0.95));

  const z = finite(p.pressure_z);
  if (z === null) setStat(statZscore, '--');
  else setStat(statZscore, signed(z, 2), trend(z > 1, z < -1));

  const delta = finite(p.cumulative_delta);
  if (delta === null) setStat(statDelta, '--');
  else setStat(statDelta, signed(delta, 1), trend(delta > 0.5, delta < -0.5));

  const up = finite(p.upticks);
  const down = finite(p.downticks);
  if (up === null || down === null) setStat(statTicks, '--');
  else setStat(statTicks, `↑${up} ↓${down}`, trend(up > down + 2, down > up + 2));

  // Session totals arrive separately; a zero means "not yet", so the last text stays.
  const volume = finite(p.total_volume);
  if (volume !== null && volume > 0) setText(statVol, fmtVolume(volume));
  const vwap = finite(p.vwap);
  if (vwap !== null && vwap > 0) setText(statVwap, fmtPrice(vwap));
}

function resetStats() {
  for (const node of [statPressure, statZscore, statDelta, statTicks, statVol, statVwap]) setStat(node, '--');
}

function showStats(visible) {
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
}

// ---- Depth update, trades, company line, LULD -----------------------------

function renderDepth(p) {
  lastDepth = p;
  if (chart) chart.onDepth(p);
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  renderBook(lastBids, lastAsks);

  tobBid.textContent = fmtPrice(p.best_bid);
  tobAsk.textContent = fmtPrice(p.best_ask);
  const spread = finite(p.spread);
  tobSpread.textContent = spread === null ? '--' : spread.toFixed(4);
  spreadDisplay.textContent = spread === null ? 'Spread: --' : 'Spread: $' + fmtPrice(spread);
  const count = finite(p.update_count);
  updateCount.textContent = 'Updates: ' + (count === null ? '--' : String(count));

  updateStats(p);
  if (viewPrefs.feed_health) flagBook(finite(p.best_bid), finite(p.best_ask));
}

// Trades come one event each, many to a batch in a busy market. A trade is
// classified as it comes (its colour depends on the one before), and the
// batch's trades go into the table together once its listeners have run:
// one table change, and one repaint, per batch.
let pendingTrades = [];
let tradeDrawQueued = false;

// Time and sales keeps the newest MAX_TAS_ROWS trades, newest first, with a
// row for each; only the rows near the scrolled view carry their trade's
// texts, written as they come near. A busy market brings dozens of trades to
// a batch (about 60 at 10,000 changes a second) and each moves every row
// down, so rewriting the thirty-odd rows near the view costs less than
// building a row for each trade and laying out the whole table again.
let tasTrades = [];
const tasRows = new FarRows(tasScroll, tasBody, fillTasRows);

function renderTrade(t) {
  const price = finite(t.price);
  let cls = 'tas-flat';
  if (price !== null && lastTradePrice !== null && price !== lastTradePrice) {
    cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
  }
  if (price !== null) lastTradePrice = price;
  if (chart) chart.onTrade(price, t.size, cls, chartNow());

  pendingTrades.push({ cls, texts: [text(t.time), fmtPrice(price), fmtSize(t.size), text(t.exchange)] });
  // Older ones would be pushed out of the table by these anyway.
  if (pendingTrades.length > MAX_TAS_ROWS) pendingTrades.splice(0, pendingTrades.length - MAX_TAS_ROWS);
  if (!tradeDrawQueued) {
    tradeDrawQueued = true;
    queueMicrotask(drawTrades);
  }
}

function tasRow() {
  const tr = document.createElement('tr');
  for (let i = 0; i < 4; i++) td(tr, '');
  return tr;
}

// The price and the size take the trade's colour, the time and the exchange
// the row's.
function fillTasRows(first, last) {
  const rows = tasBody.rows;
  for (let n = first; n <= last && n < tasTrades.length; n++) {
    const { cls, texts } = tasTrades[n];
    const tr = rows[n];
    if (tr.className !== cls) tr.className = cls;
    const cells = tr.cells;
    for (let i = 0; i < 4; i++) setText(cells[i], texts[i]);
    if (cells[1].className !== cls) cells[1].className = cls;
    if (cells[2].className !== cls) cells[2].className = cls;
  }
}

function drawTrades() {
  tradeDrawQueued = false;
  if (pendingTrades.length === 0) return;
  tasTrades = pendingTrades.reverse().concat(tasTrades);
  pendingTrades = [];
  if (tasTrades.length > MAX_TAS_ROWS) tasTrades.length = MAX_TAS_ROWS;
  const rows = tasBody.rows;
  if (rows.length < tasTrades.length) {
    const added = document.createDocumentFragment();
    for (let n = rows.length; n < tasTrades.length; n++) tasRows.mark(added.appendChild(tasRow()), n);
    tasBody.appendChild(added);
  }
  fillTasRows(Math.max(0, tasRows.first), tasRows.last);
  tasRows.watch();
}

function clearTrades() {
  if (chart) chart.reset();
  lastTradePrice = null;
  pendingTrades = [];
  tasTrades = [];
  tasBody.replaceChildren();
}

function showCompany(info) {
  if (!info || typeof info !== 'object') return;
  const name = text(info.long_name);
  const industry = text(info.industry);
  const category = text(info.category);
  companyInfo.textContent = industry || category ? `${name} | ${industry} / ${category}` : name;
}

function hideLuld() {
  lastLuld = null;
  if (chart) chart.onLuld(null);
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function showLuldStatus(isConnected) {
  luldDot.className = 'luld-dot ' + (isConnected ? 'connected' : 'disconnected');
  if (!isConnected) hideLuld();
}

function showLuldBand(p) {
  lastLuld = p;
  if (chart) chart.onLuld(p);
  luldUp.textContent = fmtPrice(p.limit_up);
  luldDown.textContent = fmtPrice(p.limit_down);
  luldBar.style.display = 'flex';
}

// ---- Feed health ----------------------------------------------------------
// The stale warning, the feed readout and the locked/crossed badge, all off
// (and out of sight) when the view setting says so. The native side sends
// the figures on its depth tick; the page decides what is stale with the
// same threshold the native side uses for the window's urgency hint.

let viewPrefs = { feed_health: true, stale_after_ms: 5000, zoom_percent: 100, high_contrast: false };
let bookFlagText = null; // 'LOCKED' or 'CROSSED' while the book is
let bookFlagSince = 0; // performance.now() when it became so
let lastFeedText = '';
let lastFeedFigures = ''; // the readout without the book flag's age
let feedTextAt = 0; // performance.now() when the readout was last rewritten

function setShown(node, content) {
  const show = content !== null;
  if (show && node.textContent !== content) node.textContent = content;
  if (node.hidden === show) node.hidden = !show;
}

// Whole seconds, and whole minutes from two minutes on: each new text is a
// frame the engine paints, so a silent feed's ages change once a second at
// most (once a minute later) rather than with every tick.
function age(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 120 ? s + 's' : Math.floor(s / 60) + 'm';
}

// Three figures at most: a busy feed's rate then changes the text (and the
// footer's layout) only when it really moves.
function fmtRate(rate) {
  if (rate === null) return '--';
  return rate < 1000 ? String(Math.round(rate)) : (rate / 1000).toFixed(rate < 10000 ? 1 : 0) + 'k';
}

function flagBook(bid, ask) {
  const flag = bid === null || ask === null || bid < ask ? null : bid === ask ? 'LOCKED' : 'CROSSED';
  if (flag !== bookFlagText) {
    bookFlagText = flag;
    bookFlagSince = performance.now();
    setShown(bookFlag, flag);
  }
}

function showFeedHealth(h) {
  if (!viewPrefs.feed_health || !connected) return;
  const silence = finite(h.last_message_age_ms) ?? 0;
  const stale = silence >= viewPrefs.stale_after_ms;
  setShown(staleBadge, stale ? 'STALE ' + age(silence) : null);
  document.body.classList.toggle('feed-stale', stale);
  const rate = finite(h.messages_per_second);
  // While stale the badge counts the silence and the footer only says so: a
  // second's change then repaints the badge alone, not every row from the
  // toolbar down to the footer.
  let figures = 'Feed: ' + fmtRate(rate) + '/s · ' + (stale ? 'stale' : 'last ' + age(silence)) +
    ' · gaps ' + text(h.gaps) + ' · reconnects ' + text(h.reconnects);
  if (bookFlagText) figures += ' · ' + bookFlagText.toLowerCase();
  // The flag's age counts from its own start, out of step with the feed's
  // silence: alone it rewrites the readout at most once a second, so the two
  // clocks together still cost one frame a second.
  const now = performance.now();
  const readout = bookFlagText ? figures + ' ' + age(now - bookFlagSince) : figures;
  if (readout !== lastFeedText && (figures !== lastFeedFigures || now - feedTextAt >= 1000)) {
    lastFeedText = readout;
    lastFeedFigures = figures;
    feedTextAt = now;
    setShown(feedReadout, readout);
  }
  const warn = stale || bookFlagText !== null || finite(h.gaps) > 0;
  feedReadout.classList.toggle('warn', warn);
}

function clearFeedHealth() {
  setShown(staleBadge, null);
  setShown(bookFlag, null);
  setShown(feedReadout, null);
  document.body.classList.remove('feed-stale');
  bookFlagText = null;
  lastFeedText = '';
  lastFeedFigures = '';
}

// ---- Recording and export ---------------------------------------------------

let recording = { state: 'off', file: '', dropped: 0, error: '', seq: -1 };
let noticeTimer = null;

function showRecording(st) {
  if (!st || typeof st.state !== 'string') return;
  // A command's answer can arrive behind a later event: the higher number is the newer status.
  const seq = finite(st.seq) ?? recording.seq;
  if (seq < recording.seq) return;
  recording = {
    state: st.state,
    file: text(st.file),
    dropped: finite(st.dropped) ?? 0,
    error: text(st.error),
    seq,
  };
  const failed = recording.state === 'failed';
  setShown(recBadge, recording.state === 'on' ? 'REC' : failed ? 'REC failed' : null);
  recBadge.classList.toggle('failed', failed);
  recBadge.title = failed ? recording.error : recording.file;
  const where = recording.file ? ' \u2014 ' + recording.file : '';
  const state = failed ? 'failed: ' + recording.error : recording.state + where;
  settingsRecStatus.textContent = 'Recording ' + state + ' \u00b7 ' + recording.dropped + ' dropped';
}

function showNotice(message) {
  setShown(pageNotice, message);
  pageNotice.title = message;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => setShown(pageNotice, null), 8000);
}

// Switched on, whether it runs or failed: the view file says so, and switching off clears a failure.
function recordingWanted() {
  return recording.state !== 'off';
}

async function setRecording(on) {
  try {
    showRecording(await invoke('set_recording', { enabled: on }));
    preferences.sync();
  } catch (err) {
    showNotice('Recording not switched: ' + text(err));
  }
}

async function exportTrades() {
  try {
    const r = await invoke('export_trades');
    const dropped = r.dropped > 0 ? ' (the oldest ' + r.dropped + ' no longer kept)' : '';
    showNotice('Saved ' + r.trades + ' trades to ' + text(r.path) + dropped);
  } catch (err) {
    showNotice('Export failed: ' + text(err));
  }
}

// ---- Price chart ------------------------------------------------------------
// The chart exists only while its pane is open: closed, it costs nothing and
// keeps nothing. It starts from the book and band the ladder shows.

let chart = null;
let lastDepth = null;
let lastLuld = null;

function showChart(open, width) {
  if (open === (chart !== null)) return;
  if (!open) {
    chart.close();
    chart = null;
    chartPane.hidden = true;
    document.body.classList.remove('chart-open');
    return;
  }
  if (width !== null && width > 0) document.body.style.setProperty('--chart-width', width + 'px');
  document.body.classList.add('chart-open');
  chartPane.hidden = false;
  chart = new PriceChart(chartPane, chartCanvas, chartSpan, fmtPrice, viewPrefs.zoom_percent / 100);
  if (lastDepth) chart.onDepth(lastDepth);
  if (lastLuld) chart.onLuld(lastLuld);
  if (lastTradePrice !== null) chart.lastTrade = lastTradePrice;
}

function applyChart(r) {
  if (r && typeof r.chart === 'boolean') showChart(r.chart, finite(r.chart_width));
  preferences.sync();
}

async function setChartOpen(open) {
  try {
    applyChart(await invoke('set_chart_open', { open }));
  } catch (err) {
    showNotice('Chart not switched: ' + text(err));
  }
}

function applyViewPrefs(v) {
  if (!v) return;
  if (v.recording) showRecording(v.recording);
  applyChart(v);
  if (typeof v.feed_health === 'boolean') viewPrefs.feed_health = v.feed_health;
  const stale = finite(v.stale_after_ms);
  if (stale !== null) viewPrefs.stale_after_ms = stale;
  if (!viewPrefs.feed_health) clearFeedHealth();
  const zoom = finite(v.zoom_percent);
  if (zoom !== null) showZoom(zoom);
  if (typeof v.high_contrast === 'boolean') showHighContrast(v.high_contrast);
}

// ---- Zoom and contrast ------------------------------------------------------
// The native side zooms the page and sizes the window to it; the page asks.

const ZOOM_MIN = 50;
const ZOOM_MAX = 300;
const ZOOM_STEP = 10;
const ZOOM_DEFAULT = 100;
// A mouse's wheel notch in the engine's wheelDeltaY, at any zoom (its deltaY
// grows with the zoom); a touchpad's smaller deltas add up to one.
const ZOOM_WHEEL_NOTCH = 120;
let zoomWheel = 0;

for (let z = ZOOM_MIN; z <= ZOOM_MAX; z += ZOOM_STEP) prefsZoom.add(new Option(z + '%', String(z)));

function showZoom(percent) {
  viewPrefs.zoom_percent = percent;
  if (chart) chart.setZoom(percent / 100);
  preferences.sync();
}

function showHighContrast(on) {
  viewPrefs.high_contrast = on;
  preferences.sync();
  if (document.documentElement.classList.contains('high-contrast') === on) return;
  document.documentElement.classList.toggle('high-contrast', on);
  if (chart) chart.restyle();
}

// One set_zoom at a time, with the latest level: the native side gets the
// levels in the order they were chosen (two calls at once could be taken in
// either order), and a burst of notches costs two saves, not one each.
let zoomSending = false;

async function setZoom(percent) {
  const next = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, percent));
  if (next === viewPrefs.zoom_percent) return;
  // The next step counts from here, before the answer comes.
  showZoom(next);
  if (zoomSending) return; // the call under way sends it next
  zoomSending = true;
  try {
    for (let sent = null; sent !== viewPrefs.zoom_percent; ) {
      sent = viewPrefs.zoom_percent;
      await invoke('set_zoom', { percent: sent });
    }
  } catch (err) {
    showNotice('Zoom not changed: ' + text(err));
    try {
      applyViewPrefs(await invoke('get_view_settings'));
    } catch (_) {
      // the notice says enough
    }
  } finally {
    zoomSending = false;
  }
}

// Ctrl + wheel zooms the page wherever the pointer is; the wheel alone scrolls.
document.addEventListener(
  'wheel',
  (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    const delta = e.wheelDeltaY ? -e.wheelDeltaY : Math.sign(e.deltaY) * ZOOM_WHEEL_NOTCH;
    if (Math.sign(delta) !== Math.sign(zoomWheel)) zoomWheel = 0;
    zoomWheel += delta;
    const notches = Math.trunc(zoomWheel / ZOOM_WHEEL_NOTCH);
    if (notches === 0) return;
    zoomWheel -= notches * ZOOM_WHEEL_NOTCH;
    setZoom(viewPrefs.zoom_percent - notches * ZOOM_STEP);
  },
  { passive: false },
);

// ---- Settings dialog ------------------------------------------------------

// The fields are refilled on every opening, so unsaved edits are dropped.
async function openSettings() {
  try {
    const s = await invoke('get_settings');
    settingsRemote.value = text(s.remote);
    settingsLuld.value = text(s.luld_ws_url);
    settingsApikey.value = text(s.api_key);
  } catch (err) {
    console.error('get_settings failed:', err);
  }
  settingsOverlay.classList.remove('hidden');
  settingsApikey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

function settingsShown() {
  return !settingsOverlay.classList.contains('hidden');
}

async function saveSettings() {
  settingsSave.disabled = true;
  try {
    await invoke('save_settings', {
      remote: settingsRemote.value.trim(),
      apiKey: settingsApikey.value,
      luldWsUrl: settingsLuld.value.trim(),
    });
    closeSettings();
  } catch (err) {
    window.alert('Failed to save settings: ' + text(err));
  }
  settingsSave.disabled = false;
}

// ---- Preferences dialog -----------------------------------------------------
// The program's own preferences, in a dialog of their own (preferences.js).
// The feed-health pair goes first: its threshold is the one a user can type
// wrong, and a refusal then leaves everything after it as it was.

const preferences = new PreferencesDialog(el('prefs-overlay'), {
  save: el('prefs-save'),
  cancel: el('prefs-cancel'),
  message: el('prefs-message'),
  refresh: async () => {
    try {
      applyViewPrefs(await invoke('get_view_settings'));
    } catch (err) {
      console.error('get_view_settings failed:', err);
    }
  },
});
preferences.add({
  controls: [el('prefs-feed-health'), el('prefs-stale')],
  current: () => [viewPrefs.feed_health, String(viewPrefs.stale_after_ms)],
  apply: async ([feedHealth, staleAfterMs]) => {
    await invoke('save_view_settings', { staleAfterMs, feedHealth });
    applyViewPrefs(await invoke('get_view_settings'));
  },
});
preferences.add({
  controls: [el('prefs-record')],
  current: () => [recordingWanted()],
  apply: async ([on]) => showRecording(await invoke('set_recording', { enabled: on })),
});
preferences.add({
  controls: [el('prefs-chart')],
  current: () => [chart !== null],
  apply: async ([open]) => applyChart(await invoke('set_chart_open', { open })),
});
preferences.add({
  controls: [prefsZoom],
  current: () => [String(viewPrefs.zoom_percent)],
  apply: async ([zoom]) => {
    const percent = parseInt(zoom, 10);
    await invoke('set_zoom', { percent });
    showZoom(percent);
  },
});
preferences.add({
  controls: [el('prefs-high-contrast')],
  current: () => [viewPrefs.high_contrast],
  apply: async ([on]) => {
    await invoke('set_high_contrast', { enabled: on });
    showHighContrast(on);
  },
});

// One dialog at a time: each covers the other's opener.
function openPreferences() {
  closeSettings();
  preferences.open();
}

function toggleKeyVisible() {
  const show = settingsApikey.type === 'password';
  settingsApikey.type = show ? 'text' : 'password';
  apikeyToggle.title = show ? 'Hide key' : 'Show key';
}

// ---- Input ----------------------------------------------------------------

function isTextField(node) {
  return node instanceof HTMLInputElement && (node.type === 'text' || node.type === 'password');
}

function isCloseKey(e) {
  return e.ctrlKey && (e.key === 'w' || e.key === 'W');
}

function closeWindow() {
  fire('close_window');
}

// The symbol field's own keys.
function symbolKey(e) {
  if (isCloseKey(e)) {
    e.preventDefault();
    closeWindow();
  } else if (e.key === 'Enter') {
    handleConnect();
  }
}

symbolInput.addEventListener('keydown', symbolKey);

// A focused field's blinking caret has the engine draw a frame for every
// blink, most of what the window costs while nothing happens. As GTK's own
// entries stop blinking after a pause, the caret rests after CARET_REST_MS
// without typing: the field gives up the engine's focus but keeps its focus
// look, and the next key brings the focus back before anything handles that
// key, so the key types into the field (or acts) as if the focus had stayed.
// With a screen reader running the caret never rests: a field that let go of
// the focus by itself would have the reader announce the page instead.
// The engine hands a key to GTK's input method only while an editable element
// has the focus, and decides so before the page sees the key, so a dead key
// or a compose sequence begun at rest would type nothing: the shell is told
// while the caret rests and wakes it before it lets the next key go on.
const CARET_REST_MS = 10000;
let caretRestTimer = null;
let restingCaret = null; // [start, end] of the resting field's caret
let screenReader = false;
const { caretRests } = window.tarnwick;

function restCaretLater() {
  clearTimeout(caretRestTimer);
  caretRestTimer = setTimeout(restCaret, CARET_REST_MS);
}

function restCaret() {
  caretRestTimer = null;
  if (screenReader || document.activeElement !== symbolInput) return;
  // A selection shows no caret, so there is nothing to rest.
  if (symbolInput.selectionStart !== symbolInput.selectionEnd) return;
  restingCaret = [symbolInput.selectionStart, symbolInput.selectionEnd];
  symbolInput.classList.add('caret-resting');
  symbolInput.blur();
  caretRests(wakeCaret);
}

// Forgets the resting caret without taking the focus back (a click or a
// focus elsewhere moves the focus on as it would from the focused field).
function forgetRestingCaret() {
  if (restingCaret === null) return;
  restingCaret = null;
  symbolInput.classList.remove('caret-resting');
  caretRests(null);
}

function wakeCaret() {
  if (restingCaret === null) return;
  const [start, end] = restingCaret;
  forgetRestingCaret();
  symbolInput.focus();
  symbolInput.setSelectionRange(start, end);
}

symbolInput.addEventListener('focus', () => {
  forgetRestingCaret();
  restCaretLater();
});
symbolInput.addEventListener('blur', () => {
  clearTimeout(caretRestTimer);
  caretRestTimer = null;
});
for (const type of ['keydown', 'input', 'mousedown']) {
  symbolInput.addEventListener(type, () => {
    if (document.activeElement === symbolInput) restCaretLater();
  });
}
// Capture, so the focus is back before any other listener sees the key (one
// that came before the shell heard of the rest). The key was aimed at the
// page, not the field, so the field's own keys run here.
window.addEventListener(
  'keydown',
  (e) => {
    if (restingCaret === null) return;
    wakeCaret();
    symbolKey(e);
  },
  true,
);
// After every other listener: a press whose default was prevented (the
// chart's) leaves the focus where it is, so the caret stays at rest.
window.addEventListener('mousedown', (e) => {
  if (restingCaret !== null && e.target !== symbolInput && !e.defaultPrevented) forgetRestingCaret();
});
document.addEventListener('focusin', (e) => {
  if (e.target !== symbolInput) forgetRestingCaret();
});

function showScreenReader(running) {
  screenReader = running;
  if (!running) {
    if (document.activeElement === symbolInput) restCaretLater();
  } else if (restingCaret !== null) {
    wakeCaret();
  }
}

// Depth keys stay out of every text field, so typing a URL or key never
// changes the depth.
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    preferences.close();
    openSettings();
    return;
  }
  if (e.ctrlKey && (e.key === 'p' || e.key === 'P')) {
    e.preventDefault();
    openPreferences();
    return;
  }
  // By the key's place too, as on some layouts the 0 key types another
  // character; but where Shift+0 types "=" (German, Swiss, Nordic, Turkish
  // layouts) the key is that depth key, modifiers or not.
  const depthKey = e.key === '+' || e.key === '=' || e.key === '-';
  if (e.ctrlKey && (e.key === '0' || (!depthKey && (e.code === 'Digit0' || e.code === 'Numpad0')))) {
    e.preventDefault();
    setZoom(ZOOM_DEFAULT);
    return;
  }
  // Like Ctrl+, these type nothing, so they work in every field too.
  if (e.ctrlKey && (e.key === 'r' || e.key === 'R')) {
    e.preventDefault();
    setRecording(!recordingWanted());
    return;
  }
  if (e.ctrlKey && (e.key === 'e' || e.key === 'E')) {
    e.preventDefault();
    exportTrades();
    return;
  }
  if (e.ctrlKey && (e.key === 'g' || e.key === 'G')) {
    e.preventDefault();
    if (!e.shiftKey) setChartOpen(chart === null);
    else if (chart) chart.cycleSpan();
    return;
  }
  if (e.key === 'Escape') {
    if (preferences.isShown()) preferences.close();
    else if (settingsShown()) closeSettings();
    else openSettings();
    return;
  }
  if (document.activeElement === symbolInput) return;
  const typing = isTextField(document.activeElement);
  if (e.key === '+' || e.key === '=') {
    if (!typing) adjustDepth(1);
  } else if (e.key === '-') {
    if (!typing) adjustDepth(-1);
  } else if (isCloseKey(e)) {
    e.preventDefault();
    closeWindow();
  }
});

connectBtn.addEventListener('click', () => {
  if (connected) handleDisconnect();
  else handleConnect();
});

depthSlider.addEventListener('input', () => showDepth(parseInt(depthSlider.value, 10)));

statsCheckbox.addEventListener('change', () => {
  showStats(statsCheckbox.checked);
  fire('set_stats_visible', { visible: statsCheckbox.checked });
});

aotCheckbox.addEventListener('change', () => fire('set_always_on_top', { enabled: aotCheckbox.checked }));

luldCheckbox.addEventListener('change', () => {
  fire('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) hideLuld();
});

settingsBtn.addEventListener('click', () => openSettings());
settingsCancel.addEventListener('click', () => closeSettings());
settingsSave.addEventListener('click', () => saveSettings());
prefsBtn.addEventListener('click', () => openPreferences());
el('prefs-export').addEventListener('click', () => exportTrades());
apikeyToggle.addEventListener('click', () => toggleKeyVisible());
settingsOverlay.addEventListener('click', (e) => {
  if (e.target === settingsOverlay) closeSettings();
});

listen('depth-update', (e) => renderDepth(e.payload));
listen('trade-update', (e) => renderTrade(e.payload));
listen('company-info', (e) => showCompany(e.payload));
listen('connection-status', (e) => {
  // The old connection's trades still on their way (a trade waits up to a
  // tick for a batch) all come before the new connection's status, and none
  // of its own does: clearing again here keeps them out of the new table.
  if (connectPending && e.payload.connected === true) {
    connectPending = false;
    clearTrades();
  }
  showConnection(e.payload.connected, e.payload.symbol);
});
listen('luld-connection-status', (e) => showLuldStatus(e.payload.connected === true));
listen('luld-update', (e) => showLuldBand(e.payload));
listen('feed-health', (e) => showFeedHealth(e.payload));
listen('recording-status', (e) => {
  showRecording(e.payload);
  preferences.sync();
});
listen('screen-reader-status', (e) => showScreenReader(e.payload.running === true));

// ---- Start-up -------------------------------------------------------------

async function init() {
  try {
    const s = await invoke('get_state');
    if (s.symbol) symbolInput.value = text(s.symbol);
    const depth = finite(s.depth);
    if (depth !== null) {
      depthSlider.value = String(depth);
      depthValue.textContent = String(depth);
    }
    if (s.connected === true) showConnection(true, s.symbol);
    if (s.company_info) showCompany(s.company_info);
    if (typeof s.stats_visible === 'boolean') {
      statsCheckbox.checked = s.stats_visible;
      showStats(s.stats_visible);
    }
    if (typeof s.always_on_top === 'boolean') aotCheckbox.checked = s.always_on_top;
    if (typeof s.luld_enabled === 'boolean') luldCheckbox.checked = s.luld_enabled;
  } catch (err) {
    console.error('init failed:', err);
  }
  try {
    applyViewPrefs(await invoke('get_view_settings'));
  } catch (err) {
    console.error('get_view_settings failed:', err);
  }
  if (!connected) symbolInput.focus();
}

init();
