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

// ---- Formatting -----------------------------------------------------------

const { finite, text } = Page.helpers;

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
  feedHealth.clear();
  statusDot.className = connected ? 'connected' : 'disconnected';
  statusText.textContent = connected ? text(symbol) || 'Connected' : 'Disconnected';
  connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
  connectBtn.className = connected ? 'connected' : '';
  connectBtn.disabled = false;
  montage.onSymbol(connected ? text(symbol) : '');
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
  // The montage's marks, when any are on (montage.js).
  const markRow = montage.ladder(bids, asks);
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
      if (markRow) markRow(tr, b, a);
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
  chart.onDepth(p);
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  renderBook(lastBids, lastAsks);
  montage.onBook(lastBids, lastAsks);

  tobBid.textContent = fmtPrice(p.best_bid);
  tobAsk.textContent = fmtPrice(p.best_ask);
  const spread = finite(p.spread);
  tobSpread.textContent = spread === null ? '--' : spread.toFixed(4);
  spreadDisplay.textContent = spread === null ? 'Spread: --' : 'Spread: $' + fmtPrice(spread);
  const count = finite(p.update_count);
  updateCount.textContent = 'Updates: ' + (count === null ? '--' : String(count));

  updateStats(p);
  feedHealth.onBook(finite(p.best_bid), finite(p.best_ask));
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
  chart.onTrade(price, t.size, cls);
  // Left out of the table only: the chart, the statistics and the export keep it.
  if (!montage.keepsPrint(t.size)) return;

  const large = montage.largePrint(t.size);
  pendingTrades.push({ cls, rowCls: large ? cls + ' tas-large' : cls, texts: [text(t.time), fmtPrice(price), fmtSize(t.size), text(t.exchange)] });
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
    const { cls, rowCls, texts } = tasTrades[n];
    const tr = rows[n];
    if (tr.className !== rowCls) tr.className = rowCls;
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
  chart.reset();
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
  chart.onLuld(null);
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function showLuldStatus(isConnected) {
  luldDot.className = 'luld-dot ' + (isConnected ? 'connected' : 'disconnected');
  if (!isConnected) hideLuld();
}

function showLuldBand(p) {
  chart.onLuld(p);
  luldUp.textContent = fmtPrice(p.limit_up);
  luldDown.textContent = fmtPrice(p.limit_down);
  luldBar.style.display = 'flex';
}

// ---- The program's own parts -----------------------------------------------
// Each in a file of its own; here they are made and wired to one another.

const notice = Page.createNotice(el('page-notice'));
const feedHealth = Page.createFeedHealth({
  staleBadge: el('stale-badge'),
  bookFlag: el('book-flag'),
  readout: el('feed-readout'),
  isConnected: () => connected,
});
// Told whenever a preference changes behind the Preferences dialog.
const preferencesChanged = () => viewPreferences.sync();
const recording = Page.createRecording({
  badge: el('rec-badge'),
  status: el('prefs-rec-status'),
  invoke,
  notice,
  onChange: preferencesChanged,
});
const chart = Page.createChart({
  pane: el('chart-pane'),
  canvas: el('chart-canvas'),
  spanLabel: el('chart-span'),
  formatPrice: fmtPrice,
  lastTrade: () => lastTradePrice,
  invoke,
  notice,
  onChange: preferencesChanged,
});
const montage = Page.createMontage({
  bookBody,
  tasFilter: el('tas-filter'),
  focusReadout: el('focus-readout'),
  invoke,
  notice,
  formatPrice: fmtPrice,
});
const inside = Page.createInside({
  panel: el('inside-panel'),
  bidList: el('inside-bid'),
  askList: el('inside-ask'),
  span: el('inside-span'),
  invoke,
  notice,
  onChange: preferencesChanged,
});
const zoom = Page.createZoom({
  select: el('prefs-zoom'),
  invoke,
  notice,
  chart,
  onChange: preferencesChanged,
  resync: async () => viewPreferences.apply(await invoke('get_view_settings')),
});
const viewPreferences = Page.createViewPreferences({
  controls: {
    overlay: el('prefs-overlay'),
    save: el('prefs-save'),
    cancel: el('prefs-cancel'),
    message: el('prefs-message'),
    feedHealth: el('prefs-feed-health'),
    stale: el('prefs-stale'),
    record: el('prefs-record'),
    chart: el('prefs-chart'),
    zoom: el('prefs-zoom'),
    highContrast: el('prefs-high-contrast'),
    largeSize: el('prefs-large-size'),
    largeMedian: el('prefs-large-median'),
    largePrint: el('prefs-large-print'),
    minPrint: el('prefs-min-print'),
    mmFocus: el('prefs-mm-focus'),
    inside: el('prefs-inside'),
  },
  invoke,
  feedHealth,
  recording,
  chart,
  zoom,
  montage,
  inside,
});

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

// One dialog at a time: each covers the other's opener.
function openPreferences() {
  closeSettings();
  viewPreferences.open();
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

// The caret rest (caret_rest.js) goes on after the field's own key handler.
const caretRest = Page.createCaretRest({
  field: symbolInput,
  caretRests: window.tarnwick.caretRests,
  fieldKey: symbolKey,
});

// Depth keys stay out of every text field, so typing a URL or key never
// changes the depth.
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    viewPreferences.close();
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
    zoom.reset();
    return;
  }
  // Like Ctrl+, these type nothing, so they work in every field too.
  if (e.ctrlKey && (e.key === 'r' || e.key === 'R')) {
    e.preventDefault();
    recording.set(!recording.wanted());
    return;
  }
  if (e.ctrlKey && (e.key === 'e' || e.key === 'E')) {
    e.preventDefault();
    recording.exportTrades();
    return;
  }
  if (e.ctrlKey && (e.key === 'g' || e.key === 'G')) {
    e.preventDefault();
    if (!e.shiftKey) chart.setOpen(!chart.isOpen());
    else chart.cycleSpan();
    return;
  }
  if (e.ctrlKey && (e.key === 'i' || e.key === 'I')) {
    e.preventDefault();
    inside.setOpen(!inside.isOpen()).catch(() => {});
    return;
  }
  if (e.key === 'Escape') {
    if (viewPreferences.isShown()) viewPreferences.close();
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
el('prefs-export').addEventListener('click', () => recording.exportTrades());
// Another window in this process, empty and with a state of its own (Ctrl+N
// does the same from anywhere; the shell takes that key before the page).
el('prefs-new-window').addEventListener('click', () => {
  viewPreferences.close();
  fire('new_window');
});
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
listen('feed-health', (e) => feedHealth.onHealth(e.payload));
listen('recording-status', (e) => {
  recording.show(e.payload);
  viewPreferences.sync();
});
listen('inside-update', (e) => inside.show(e.payload));
listen('screen-reader-status', (e) => caretRest.showScreenReader(e.payload.running === true));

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
    viewPreferences.apply(await invoke('get_view_settings'));
  } catch (err) {
    console.error('get_view_settings failed:', err);
  }
  if (!connected) symbolInput.focus();
}

// For the tests and the test probe: the parts, reached through what they offer.
Page.app = Object.freeze({ notice, feedHealth, recording, chart, zoom, montage, inside, viewPreferences, caretRest });
Object.freeze(Page);

init();
