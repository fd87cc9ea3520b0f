'use strict';

// The price chart beside the ladder: a depth heatmap behind the best bid and
// ask, the VWAP, the LULD band and the trades, over a rolling span of time.
//
// Every CHART_TICK_MS the chart takes one column of the book as the ladder
// last showed it. Columns are kept for the span (at most an hour) in typed
// arrays, a minute to a chunk, older minutes thinned to what a device pixel
// of the widest view that shows them needs (THIN_TIERS), so the memory is
// bounded and goes with the chart when its pane closes.
//
// Drawing is incremental. Two images the size of the plot, in device pixels,
// hold the heatmap and the marks (lines and trade dots); a device pixel of
// width is a fixed slice of time, so when time moves on by a slice both
// images shift left by a pixel and only the new column is drawn. The visible
// canvas is those two images plus the axes, put together once a tick. The
// whole history is drawn again only when the price scale, the span or the
// size changes.
//
// The canvas is put together when a slice of time ends, and otherwise at most
// every COMPOSE_MS: the picture moves by whole pixels, so more often shows
// little that is new, and each frame in which the chart changes costs the
// engine a paint from the ladder to the chart (it paints one area around
// everything that changed).
//
// Needs the pane, its canvas and span label, `formatPrice` (the ladder's
// price text), `lastTrade()` (the last trade's price or null), `invoke`, a
// notice and `onChange()`, told when the chart opened or closed. Offers:
// onDepth(update), onTrade(price, size, cls) and onLuld(band or null), fed
// whether open or not; reset(); setZoom(factor) and restyle() for the page's
// zoom and contrast; isOpen(); show(open, width), which opens or closes the
// pane; apply(answer) for set_chart_open's answer or the view settings;
// setOpen(open), which asks the native side; cycleSpan(); current(), the open
// chart or null; now(), the chart's clock.
(() => {
  const { finite } = Page.helpers;

  const CHART_TICK_MS = 100;
  // A depth update at least this long after the last tick takes the next
  // column at once, so the chart and the ladder change in the same frame: the
  // engine paints one area around everything that changed, and two unaligned
  // 10 Hz sources would paint the whole window twice as often. The timer
  // takes a column only when updates stop coming.
  const DEPTH_TICK_MS = 80;
  const IDLE_TICK_MS = 150;
  const COMPOSE_MS = 500;

  // Wall-clock milliseconds that never go back (a clock set back would
  // disorder the columns): the page's monotonic clock from its start.
  function chartNow() {
    return performance.timeOrigin + performance.now();
  }
  // Ctrl+Shift+G steps through these; the span is also how much is kept.
  const CHART_SPANS_MIN = [1, 5, 15, 60];
  const CHART_DEFAULT_SPAN = 1; // an index into CHART_SPANS_MIN: 5 minutes
  // The wheel zooms the view inside the kept span, down to this many seconds.
  const CHART_MIN_VIEW_S = 30;
  // Levels a side kept per column: the price scale follows the trades and the
  // inside, so levels further out rarely come into view, and 25 keep an hour
  // of columns near 4 MB (thinned; 15.5 MB whole).
  const HEAT_LEVELS = 25;
  const CHUNK_COLUMNS = 600;
  const MAX_CHART_TRADES = 50000;
  // CSS pixels: the price axis, the time axis, and room right of "now" for the
  // largest trade dot, so a dot is never cut when the images shift.
  const PRICE_AXIS_W = 58;
  const TIME_AXIS_H = 16;
  const NOW_MARGIN = 10;
  const MAX_DOT_R = 5;
  // #ffe600, the large-size marker's colour, as an ABGR word.
  const LARGE_WORD = (255 << 24) | (0 << 16) | (230 << 8) | 255;
  const MIN_DOT_R = 1;
  // Prints per device-pixel column, over the last few seconds, up to which
  // dots keep their full size; more, and they shrink to keep the book in view.
  const SPARSE_PRINTS = 0.25;
  const DENSITY_MS = 10000;

  // ---- Colour ---------------------------------------------------------------

  function srgbToLinear(c) {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  }

  function linearToSrgb(v) {
    const c = v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055;
    return Math.round(Math.min(1, Math.max(0, c)) * 255);
  }

  function hexRgb(hex) {
    const n = parseInt(hex.trim().replace('#', ''), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }

  // OKLab (Björn Ottosson): straight lines in it are even steps of lightness to
  // the eye, which a heatmap's scale needs.
  function toOklab([r, g, b]) {
    const [lr, lg, lb] = [srgbToLinear(r), srgbToLinear(g), srgbToLinear(b)];
    const l = Math.cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
    const m = Math.cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
    const s = Math.cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
    return [
      0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
      1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
      0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
    ];
  }

  function fromOklab([L, a, b]) {
    const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
    const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
    const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
    return [
      linearToSrgb(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
      linearToSrgb(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
      linearToSrgb(-0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s),
    ];
  }

  // 256 colours from the background to the side's colour, then lighter still,
  // as ABGR words for a Uint32Array over ImageData (little-endian).
  function heatScale(background, colour) {
    const from = toOklab(hexRgb(background));
    const mid = toOklab(hexRgb(colour));
    const to = [Math.min(0.95, mid[0] + 0.25), mid[1] * 0.6, mid[2] * 0.6];
    const out = new Uint32Array(256);
    for (let i = 0; i < 256; i++) {
      const t = i / 255;
      const [p, q, u] = t < 0.75 ? [from, mid, t / 0.75] : [mid, to, (t - 0.75) / 0.25];
      const [r, g, b] = fromOklab([0, 1, 2].map((k) => p[k] + (q[k] - p[k]) * u));
      out[i] = (255 << 24) | (b << 16) | (g << 8) | r;
    }
    return out;
  }

  // ---- History --------------------------------------------------------------

  // Older columns are thinned: a column of age `a` is only ever shown in a view
  // at least `a` long (views end now), where a device pixel covers at least
  // a / (plot width in device pixels). Every `every`-th column kept past `age`
  // still leaves one column per device pixel on a 480 px pane at three device
  // pixels to the CSS pixel, so the picture is the same; an hour of columns
  // takes a quarter of the memory. Each `every` divides the next.
  const THIN_TIERS = [
    { age: 5 * 60000, every: 2 },
    { age: 15 * 60000, every: 6 },
    { age: 30 * 60000, every: 12 },
  ];

  // One minute of columns (fewer once thinned). Absent values are NaN.
  function newChunk(n = CHUNK_COLUMNS) {
    return {
      first: 0, // columns before it have left the span
      count: 0,
      every: 1, // kept one column in `every`
      time: new Float64Array(n),
      // Prices to draw: single precision is well under a pixel.
      bid: new Float32Array(n),
      ask: new Float32Array(n),
      vwap: new Float32Array(n),
      up: new Float32Array(n),
      down: new Float32Array(n),
      bidLevels: new Uint8Array(n),
      askLevels: new Uint8Array(n),
      // Level k of column i's bids at [i * HEAT_LEVELS + k]; asks likewise.
      bidPrice: new Float32Array(n * HEAT_LEVELS),
      bidSize: new Float32Array(n * HEAT_LEVELS),
      askPrice: new Float32Array(n * HEAT_LEVELS),
      askSize: new Float32Array(n * HEAT_LEVELS),
      // 1 where one market maker's size at the level was large when taken.
      bidLarge: new Uint8Array(n * HEAT_LEVELS),
      askLarge: new Uint8Array(n * HEAT_LEVELS),
    };
  }

  // A copy of `chunk` keeping every `step`-th of its live columns.
  function thinned(chunk, step, every) {
    const keep = [];
    for (let i = chunk.first; i < chunk.count; i++) if (i % step === 0) keep.push(i);
    const out = newChunk(keep.length);
    out.every = every;
    out.count = keep.length;
    for (const [key, from] of Object.entries(chunk)) {
      if (!ArrayBuffer.isView(from)) continue;
      const width = from.length / chunk.time.length;
      const to = out[key];
      keep.forEach((i, j) => to.set(from.subarray(i * width, (i + 1) * width), j * width));
    }
    return out;
  }

  function levelSize(level) {
    const total = finite(level && level.total_size);
    if (total !== null) return total;
    const pairs = level && Array.isArray(level.exchanges) ? level.exchanges : [];
    let sum = 0;
    for (const pair of pairs) sum += finite(pair && pair[1]) ?? 0;
    return sum;
  }

  // The largest single market maker's size at a level: the ladder marks rows,
  // one market maker each, so the heatmap's mark follows the same rule.
  function largestPair(level) {
    const pairs = level && Array.isArray(level.exchanges) ? level.exchanges : [];
    let most = 0;
    for (const pair of pairs) most = Math.max(most, finite(pair && pair[1]) ?? 0);
    return most;
  }

  // The median of the sizes shown on both sides, as the ladder's relative rule takes it.
  function medianSize(bids, asks) {
    const sizes = [];
    for (const side of [bids, asks]) {
      for (const level of side) {
        const pairs = level && Array.isArray(level.exchanges) ? level.exchanges : [];
        for (const pair of pairs) {
          const n = finite(pair && pair[1]);
          if (n !== null) sizes.push(n);
        }
      }
    }
    if (sizes.length === 0) return null;
    sizes.sort((a, b) => a - b);
    const mid = sizes.length >> 1;
    return sizes.length % 2 ? sizes[mid] : (sizes[mid - 1] + sizes[mid]) / 2;
  }

  // The large-size threshold in force for a book (Infinity: none): the lower
  // of the absolute one and N times the median, as on the ladder.
  function largeThreshold(large, book) {
    let threshold = large.size > 0 ? large.size : Infinity;
    if (large.median > 0) {
      const m = medianSize(book.bids, book.asks);
      if (m !== null && m > 0) threshold = Math.min(threshold, large.median * m);
    }
    return threshold;
  }

  function fillLevels(levels, prices, sizes, flags, at, threshold) {
    let n = 0;
    for (let i = 0; i < levels.length && n < HEAT_LEVELS; i++) {
      const price = finite(levels[i] && levels[i].price);
      if (price === null) continue;
      prices[at + n] = price;
      sizes[at + n] = levelSize(levels[i]);
      flags[at + n] = threshold !== Infinity && largestPair(levels[i]) >= threshold ? 1 : 0;
      n++;
    }
    return n;
  }

  // The trades in the span, oldest first, in a ring of typed arrays: as
  // objects, the cap's worth took several times the memory.
  const TRADE_KINDS = ['tas-flat', 'tas-up', 'tas-down'];

  class TradeRing {
    constructor(capacity) {
      this.capacity = capacity;
      this.start = 0;
      this.length = 0;
      this.times = new Float64Array(capacity);
      this.prices = new Float32Array(capacity);
      this.sizes = new Float32Array(capacity);
      this.kinds = new Uint8Array(capacity);
    }

    // The oldest goes when the ring is full.
    push(time, price, size, cls) {
      if (this.length === this.capacity) this.dropFirst();
      const i = (this.start + this.length++) % this.capacity;
      this.times[i] = time;
      this.prices[i] = price;
      this.sizes[i] = size;
      this.kinds[i] = Math.max(0, TRADE_KINDS.indexOf(cls));
    }

    dropFirst() {
      this.start = (this.start + 1) % this.capacity;
      this.length--;
    }

    // Where the k-th oldest sits in the arrays.
    at(k) {
      return (this.start + k) % this.capacity;
    }

    time(k) {
      return this.times[this.at(k)];
    }
  }

  class ChartHistory {
    constructor(spanMs) {
      this.spanMs = spanMs;
      this.chunks = [];
      this.trades = new TradeRing(MAX_CHART_TRADES);
    }

    // The number of columns kept: never more than the span's.
    get columns() {
      let n = 0;
      for (const c of this.chunks) n += c.count - c.first;
      return n;
    }

    // Returns the largest level size of the column.
    addColumn(time, book, luld, large = { size: 0, median: 0 }) {
      let chunk = this.chunks[this.chunks.length - 1];
      if (!chunk || chunk.count === chunk.time.length) {
        this.thin(time);
        chunk = newChunk();
        this.chunks.push(chunk);
      }
      const i = chunk.count++;
      chunk.time[i] = time;
      chunk.bid[i] = book.bestBid ?? NaN;
      chunk.ask[i] = book.bestAsk ?? NaN;
      chunk.vwap[i] = book.vwap ?? NaN;
      chunk.up[i] = luld ? luld.up ?? NaN : NaN;
      chunk.down[i] = luld ? luld.down ?? NaN : NaN;
      const threshold = largeThreshold(large, book);
      const at = i * HEAT_LEVELS;
      chunk.bidLevels[i] = fillLevels(book.bids, chunk.bidPrice, chunk.bidSize, chunk.bidLarge, at, threshold);
      chunk.askLevels[i] = fillLevels(book.asks, chunk.askPrice, chunk.askSize, chunk.askLarge, at, threshold);
      this.dropBefore(time - this.spanMs);
      let max = 0;
      for (let k = 0; k < chunk.bidLevels[i]; k++) max = Math.max(max, chunk.bidSize[i * HEAT_LEVELS + k]);
      for (let k = 0; k < chunk.askLevels[i]; k++) max = Math.max(max, chunk.askSize[i * HEAT_LEVELS + k]);
      return max;
    }

    // Thins the chunks that have aged into a tier. Runs as a chunk fills, once
    // a minute; a chunk is copied once for each tier it enters.
    thin(now) {
      for (let c = 0; c < this.chunks.length; c++) {
        const chunk = this.chunks[c];
        if (chunk.count === 0) continue;
        const age = now - chunk.time[chunk.count - 1];
        let every = 1;
        for (const tier of THIN_TIERS) if (age > tier.age) every = tier.every;
        if (every > chunk.every) this.chunks[c] = thinned(chunk, every / chunk.every, every);
      }
    }

    addTrade(time, price, size, cls) {
      this.trades.push(time, price, size, cls);
    }

    // Columns and trades older than `limit` leave; a chunk goes with its last column.
    dropBefore(limit) {
      while (this.chunks.length > 0) {
        const chunk = this.chunks[0];
        while (chunk.first < chunk.count && chunk.time[chunk.first] <= limit) chunk.first++;
        if (chunk.first < chunk.time.length) break;
        this.chunks.shift();
      }
      while (this.trades.length > 0 && this.trades.time(0) <= limit) this.trades.dropFirst();
    }

    // Calls fn(chunk, i) for each column from `from` (ms) on, oldest first.
    forEach(from, fn) {
      for (const chunk of this.chunks) {
        if (chunk.count === chunk.first || chunk.time[chunk.count - 1] < from) continue;
        for (let i = chunk.first; i < chunk.count; i++) if (chunk.time[i] >= from) fn(chunk, i);
      }
    }

    // The last column at or before `time`, as [chunk, i], or null.
    columnAt(time) {
      for (let c = this.chunks.length - 1; c >= 0; c--) {
        const chunk = this.chunks[c];
        if (chunk.count === chunk.first || chunk.time[chunk.first] > time) continue;
        let lo = chunk.first;
        let hi = chunk.count - 1;
        while (lo < hi) {
          const mid = (lo + hi + 1) >> 1;
          if (chunk.time[mid] <= time) lo = mid;
          else hi = mid - 1;
        }
        return [chunk, lo];
      }
      return null;
    }
  }

  // ---- Scales ---------------------------------------------------------------

  function niceStep(raw) {
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  const TIME_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function clockText(ms, seconds) {
    const d = new Date(ms);
    const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    return seconds ? hm + ':' + pad2(d.getSeconds()) : hm;
  }

  // ---- The chart ------------------------------------------------------------

  class PriceChart {
    // `pane` holds `canvas`; `formatPrice` is the ladder's price text.
    // `zoom` is the page's zoom level: this engine leaves it out of
    // devicePixelRatio, and the canvas is drawn at the pixels it fills.
    constructor(pane, canvas, spanLabel, formatPrice, zoom = 1) {
      this.pane = pane;
      this.zoom = zoom;
      this.canvas = canvas;
      this.spanLabel = spanLabel;
      this.formatPrice = formatPrice;
      this.ctx = canvas.getContext('2d', { alpha: false });
      this.spanIndex = CHART_DEFAULT_SPAN;
      this.viewMs = CHART_SPANS_MIN[this.spanIndex] * 60000;
      this.history = new ChartHistory(this.viewMs);
      this.book = { bids: [], asks: [], bestBid: null, bestAsk: null, vwap: null };
      this.luld = null;
      this.lastTrade = null;
      this.lo = NaN;
      this.hi = NaN;
      this.heatRef = 1;
      // The montage's large-size rules: shares, and times the median size.
      this.large = { size: 0, median: 0 };
      this.tradeRef = 1;
      this.hover = null;
      this.timer = null;
      this.readStyle();
      this.sizeObserver = new ResizeObserver(() => this.resize());
      this.sizeObserver.observe(pane);
      this.onMove = (e) => this.pointer(e);
      this.onLeave = () => this.pointer(null);
      this.onWheel = (e) => this.wheel(e);
      // A press on the chart must leave the keyboard focus where it is.
      this.onDown = (e) => e.preventDefault();
      canvas.addEventListener('mousemove', this.onMove);
      canvas.addEventListener('mouseleave', this.onLeave);
      canvas.addEventListener('wheel', this.onWheel, { passive: false });
      pane.addEventListener('mousedown', this.onDown);
      this.showSpan();
      this.resize();
      this.lastTick = -Infinity;
      this.openedAt = chartNow();
      this.timer = setInterval(() => {
        const now = chartNow();
        if (now - this.lastTick >= IDLE_TICK_MS) this.tick(now);
      }, CHART_TICK_MS);
    }

    // Everything goes: the timer, the listeners and the history.
    close() {
      clearInterval(this.timer);
      this.sizeObserver.disconnect();
      this.canvas.removeEventListener('mousemove', this.onMove);
      this.canvas.removeEventListener('mouseleave', this.onLeave);
      this.canvas.removeEventListener('wheel', this.onWheel);
      this.pane.removeEventListener('mousedown', this.onDown);
      this.history = null;
      this.heat = null;
      this.marks = null;
      this.full = null;
      this.column = null;
      this.canvas.width = 0;
      this.canvas.height = 0;
    }

    readStyle() {
      const css = getComputedStyle(document.documentElement);
      const v = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
      const bg = v('--bg-primary', '#0e0e0e');
      this.colours = {
        bg,
        bid: v('--bid-color', '#00c850'),
        ask: v('--ask-color', '#dc3232'),
        text: v('--text-muted', '#888'),
        grid: v('--border-color', '#2a2a2a'),
        flat: v('--text-primary', '#ececec'),
        vwap: v('--warn-color', '#f0b400'),
        band: '#6aa0ff',
      };
      this.bidScale = heatScale(bg, this.colours.bid);
      this.askScale = heatScale(bg, this.colours.ask);
      this.bgWord = this.bidScale[0];
      this.font = getComputedStyle(this.pane).fontFamily || 'monospace';
    }

    // The page's zoom changed: the same view at the pixels it now fills.
    setZoom(zoom) {
      if (zoom === this.zoom) return;
      this.zoom = zoom;
      this.resize();
    }

    // The theme changed: the same history in its colours.
    restyle() {
      this.readStyle();
      this.redraw();
    }

    // ---- Input from the page ----

    onDepth(p) {
      this.book.bids = Array.isArray(p.bids) ? p.bids : [];
      this.book.asks = Array.isArray(p.asks) ? p.asks : [];
      this.book.bestBid = finite(p.best_bid);
      this.book.bestAsk = finite(p.best_ask);
      const vwap = finite(p.vwap);
      if (vwap !== null && vwap > 0) this.book.vwap = vwap;
      const now = chartNow();
      if (now - this.lastTick >= DEPTH_TICK_MS) this.tick(now);
    }

    onTrade(price, size, cls, time) {
      if (price === null) return;
      this.lastTrade = price;
      this.history.addTrade(time, price, finite(size) ?? 0, cls);
    }

    onLuld(band) {
      this.luld = band ? { up: finite(band.limit_up), down: finite(band.limit_down) } : null;
    }

    // A new connection starts a new chart.
    reset() {
      this.history = new ChartHistory(CHART_SPANS_MIN[this.spanIndex] * 60000);
      this.openedAt = chartNow();
      this.book = { bids: [], asks: [], bestBid: null, bestAsk: null, vwap: null };
      this.lastTrade = null;
      this.lo = NaN;
      this.hi = NaN;
      this.redraw();
    }

    cycleSpan() {
      this.spanIndex = (this.spanIndex + 1) % CHART_SPANS_MIN.length;
      const spanMs = CHART_SPANS_MIN[this.spanIndex] * 60000;
      this.history.spanMs = spanMs;
      this.history.dropBefore(this.now - spanMs);
      this.viewMs = spanMs;
      this.showSpan();
      this.redraw();
    }

    showSpan() {
      const kept = CHART_SPANS_MIN[this.spanIndex];
      const shown = this.viewMs / 60000;
      const part = shown < 1 ? Math.round(shown * 60) + ' s' : shown.toFixed(1) + ' min';
      const text = shown === kept ? kept + ' min' : part + ' of ' + kept + ' min';
      if (this.spanLabel.textContent !== text) this.spanLabel.textContent = text;
    }

    wheel(e) {
      if (e.ctrlKey) return; // the page's zoom, not the chart's
      e.preventDefault();
      const spanMs = this.history.spanMs;
      const factor = e.deltaY < 0 ? 0.8 : 1.25;
      const next = Math.min(spanMs, Math.max(Math.min(CHART_MIN_VIEW_S * 1000, spanMs), this.viewMs * factor));
      if (next === this.viewMs) return;
      this.viewMs = next;
      this.showSpan();
      this.redraw();
    }

    pointer(e) {
      if (!e) {
        this.hover = null;
      } else {
        const r = this.canvas.getBoundingClientRect();
        this.hover = { x: (e.clientX - r.left) * this.dpr, y: (e.clientY - r.top) * this.dpr };
      }
      this.compose();
    }

    // ---- Geometry ----

    resize() {
      const rect = this.canvas.getBoundingClientRect();
      const dpr = (window.devicePixelRatio || 1) * this.zoom;
      const w = Math.max(1, Math.round(rect.width * dpr));
      const h = Math.max(1, Math.round(rect.height * dpr));
      if (this.canvas.width === w && this.canvas.height === h && this.dpr === dpr) return;
      this.dpr = dpr;
      this.canvas.width = w;
      this.canvas.height = h;
      this.plotW = Math.max(1, w - Math.round(PRICE_AXIS_W * dpr));
      this.plotH = Math.max(1, h - Math.round(TIME_AXIS_H * dpr));
      this.heat = this.image(this.plotW, this.plotH);
      this.marks = this.image(this.plotW, this.plotH);
      this.column = new ImageData(1, this.plotH);
      this.full = new ImageData(this.plotW, this.plotH);
      this.columnWords = new Uint32Array(this.column.data.buffer);
      this.redraw();
    }

    image(w, h) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      return c;
    }

    get msPerPx() {
      return this.viewMs / Math.max(1, this.nowX);
    }

    get nowX() {
      return this.plotW - Math.round(NOW_MARGIN * this.dpr);
    }

    // The device-pixel slice of time a moment falls in.
    slice(time) {
      return Math.floor(time / this.msPerPx);
    }

    xOfSlice(s) {
      return this.nowX - (this.nowSlice - s);
    }

    yOf(price) {
      return ((this.hi - price) / (this.hi - this.lo)) * this.plotH;
    }

    priceAt(y) {
      return this.hi - (y / this.plotH) * (this.hi - this.lo);
    }

    // What the chart shows, for the hover text and the tests.
    view() {
      return {
        lo: this.lo,
        hi: this.hi,
        dpr: this.dpr,
        plotW: this.plotW,
        plotH: this.plotH,
        nowX: this.nowX,
        viewMs: this.viewMs,
        spanMs: this.history.spanMs,
        columns: this.history.columns,
        trades: this.history.trades.length,
      };
    }

    // ---- Price scale ----

    // The prices the scale must show: the best bid and ask and the trades in
    // view, and the last trade even when it is older.
    dataRange(from) {
      let lo = Infinity;
      let hi = -Infinity;
      const take = (v) => {
        if (Number.isFinite(v)) {
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
      };
      this.history.forEach(from, (c, i) => {
        take(c.bid[i]);
        take(c.ask[i]);
      });
      const trades = this.history.trades;
      for (let t = trades.length - 1; t >= 0 && trades.time(t) >= from; t--) take(trades.prices[trades.at(t)]);
      if (this.lastTrade !== null) take(this.lastTrade);
      take(this.book.bestBid ?? NaN);
      take(this.book.bestAsk ?? NaN);
      return lo <= hi ? [lo, hi] : null;
    }

    // True when the scale changed. It widens at once when prices leave it and
    // narrows when they fill less than two fifths of it; in between it holds,
    // so the images seldom need drawing again.
    fitScale(from) {
      const range = this.dataRange(from);
      if (!range) return false;
      const [a, b] = range;
      const minSpan = a >= 1 ? 0.04 : 0.0004;
      const span = Math.max(b - a, minSpan);
      const inside = a >= this.lo && b <= this.hi;
      const loose = span < 0.4 * (this.hi - this.lo);
      if (inside && !loose) return false;
      const mid = (a + b) / 2;
      const half = span * 0.75;
      this.lo = mid - half;
      this.hi = mid + half;
      return true;
    }

    // ---- Drawing ----

    // Takes a column at `now`; the columns stay in time order.
    tick(now) {
      if (!this.history || now <= this.lastTick) return;
      this.lastTick = now;
      const max = this.history.addColumn(now, this.book, this.luld, this.large);
      // The reference size decays over a few minutes, so one outsized order
      // does not leave the rest of the map dark for the whole span.
      this.heatRef = Math.max(this.heatRef * 0.9995, max, 1);
      this.advance(now);
    }

    advance(now) {
      this.now = now;
      this.density = this.printDensity(now);
      const from = now - this.viewMs;
      const s = this.slice(now);
      if (this.fitScale(from) || this.nowSlice === undefined || s < this.nowSlice || s - this.nowSlice >= this.plotW) {
        this.nowSlice = s;
        this.redraw();
        return;
      }
      const ended = this.nowSlice;
      if (s > ended) {
        // The images move on; the slices that just ended get their marks.
        this.nowSlice = s;
        this.shift(this.heat, s - ended);
        this.shift(this.marks, s - ended);
        const heat = this.heat.getContext('2d');
        heat.fillStyle = this.colours.bg;
        heat.fillRect(this.plotW - (s - ended), 0, s - ended, this.plotH);
        this.drawMarks(ended, s - 1);
      }
      for (let k = ended + 1; k < s; k++) this.putHeatColumn(k);
      this.putHeatColumn(s);
      if (s > ended || !(now - this.composedAt < COMPOSE_MS)) this.compose();
    }

    // Prints per device-pixel column over the last few seconds (fewer, if the
    // chart is younger).
    printDensity(now) {
      const trades = this.history.trades;
      let t = trades.length - 1;
      while (t >= 0 && trades.time(t) >= now - DENSITY_MS) t--;
      const n = trades.length - 1 - t;
      if (n === 0) return 0;
      const ms = Math.max(1000, Math.min(DENSITY_MS, now - this.openedAt));
      return (n * this.msPerPx) / ms;
    }

    shift(image, by) {
      const g = image.getContext('2d');
      g.globalCompositeOperation = 'copy';
      g.drawImage(image, -by, 0);
      g.globalCompositeOperation = 'source-over';
    }

    // Everything again from the history: on a new scale, span or size.
    redraw() {
      if (!this.history || !this.heat) return;
      const now = this.now ?? chartNow();
      this.now = now;
      this.density = this.printDensity(now);
      this.nowSlice = this.slice(now);
      if (!Number.isFinite(this.lo)) this.fitScale(now - this.viewMs);
      this.marks.getContext('2d').clearRect(0, 0, this.plotW, this.plotH);
      // The heatmap in one image: a column at a time into its words, then one put.
      const image = this.full;
      const words = new Uint32Array(image.data.buffer);
      words.fill(this.bgWord);
      if (Number.isFinite(this.lo)) {
        const first = this.nowSlice - this.nowX;
        for (let s = first; s <= this.nowSlice; s++) {
          const x = this.xOfSlice(s);
          if (x < 0 || !this.heatColumn(s)) continue;
          const col = this.columnWords;
          for (let y = 0, at = x; y < this.plotH; y++, at += this.plotW) words[at] = col[y];
        }
        this.drawMarks(first, this.nowSlice - 1);
      }
      this.heat.getContext('2d').putImageData(image, 0, 0);
      this.compose();
    }

    // The book column a slice of time shows: the last one up to its end, if
    // that is recent enough (slices narrower than a tick take the one before).
    sliceColumn(s) {
      const end = (s + 1) * this.msPerPx - 1e-6;
      const at = this.history.columnAt(end);
      if (!at || end - at[0].time[at[1]] > this.msPerPx + 1.5 * CHART_TICK_MS) return null;
      return at;
    }

    // A slice's heatmap column into columnWords, each level a band as tall as
    // the step to its neighbour; false when the slice has no book.
    heatColumn(s) {
      const at = this.sliceColumn(s);
      if (!at) return false;
      const [c, i] = at;
      this.columnWords.fill(this.bgWord);
      this.heatLevels(c.bidPrice, c.bidSize, c.bidLarge, i * HEAT_LEVELS, c.bidLevels[i], this.bidScale);
      this.heatLevels(c.askPrice, c.askSize, c.askLarge, i * HEAT_LEVELS, c.askLevels[i], this.askScale);
      return true;
    }

    putHeatColumn(s) {
      const x = this.xOfSlice(s);
      if (x < 0 || x >= this.plotW || !Number.isFinite(this.lo)) return;
      if (!this.heatColumn(s)) this.columnWords.fill(this.bgWord);
      this.heat.getContext('2d').putImageData(this.column, x, 0);
    }

    heatLevels(prices, sizes, large, at, n, scale) {
      if (n === 0) return;
      let gap = Infinity;
      for (let k = 1; k < n; k++) gap = Math.min(gap, Math.abs(prices[at + k] - prices[at + k - 1]));
      const pxPerPrice = this.plotH / (this.hi - this.lo);
      const half = Number.isFinite(gap) ? Math.max(0.5, (gap * pxPerPrice) / 2) : Math.max(0.5, 0.005 * pxPerPrice);
      const words = this.columnWords;
      for (let k = 0; k < n; k++) {
        const y = this.yOf(prices[at + k]);
        const top = Math.max(0, Math.round(y - half));
        const bottom = Math.min(this.plotH, Math.round(y + half));
        if (bottom <= top) continue;
        // Typical sizes show at a glance: the scale starts three eighths of the
        // way up, half way to the side's colour. A level where one market maker
        // showed large size (the montage's rules) takes the ladder's marker colour.
        const level = Math.min(255, 96 + Math.round(Math.sqrt(sizes[at + k] / this.heatRef) * 159));
        words.fill(large[at + k] ? LARGE_WORD : scale[level], top, bottom);
      }
    }

    // The lines and trade dots of slices `first`..`last` (ended ones).
    drawMarks(first, last) {
      if (last < first || !Number.isFinite(this.lo)) return;
      const g = this.marks.getContext('2d');
      const lw = Math.max(1, Math.round(this.dpr));
      const colour = {
        bid: this.colours.bid,
        ask: this.colours.ask,
        vwap: this.colours.vwap,
        up: this.colours.band,
        down: this.colours.band,
      };
      const series = Object.keys(colour);
      const prev = {};
      const before = this.sliceColumn(first - 1);
      for (const key of series) prev[key] = before ? before[0][key][before[1]] : NaN;
      for (let s = first; s <= last; s++) {
        const x = this.xOfSlice(s);
        const at = this.sliceColumn(s);
        for (const key of series) {
          const v = at ? at[0][key][at[1]] : NaN;
          const p = prev[key];
          prev[key] = v;
          if (x < 0 || !Number.isFinite(v)) continue;
          const band = key === 'up' || key === 'down';
          // The band is dashed by where its slice falls in time, so a dash
          // stays whole as the image shifts.
          if (band && Math.floor(s / (4 * lw)) % 2 === 1) continue;
          const y = Math.round(this.yOf(v));
          g.fillStyle = colour[key];
          if (!band && Number.isFinite(p)) {
            // A step: the rise or fall at this slice, then the new level.
            const py = Math.round(this.yOf(p));
            if (py !== y) g.fillRect(x, Math.min(py, y), lw, Math.abs(py - y) + lw);
          }
          g.fillRect(x, y, 1, lw);
        }
      }
      const from = first * this.msPerPx;
      const to = (last + 1) * this.msPerPx;
      const trades = this.history.trades;
      let t = trades.length - 1;
      while (t >= 0 && trades.time(t) >= from) t--;
      for (t++; t < trades.length && trades.time(t) < to; t++) this.drawDot(g, trades.at(t));
    }

    dotColour(kind) {
      if (kind === 1) return this.colours.bid;
      if (kind === 2) return this.colours.ask;
      return this.colours.flat;
    }

    // The trade at index `i` of the ring's arrays.
    drawDot(g, i) {
      const trades = this.history.trades;
      const size = trades.sizes[i];
      this.tradeRef = Math.max(this.tradeRef, size);
      // Area in proportion to size: the largest trade seen has the largest dot.
      // A busy tape shrinks them all alike, so many dots to a column leave the
      // levels around them in view.
      const crowd = Math.sqrt(Math.max(1, (this.density ?? 0) / SPARSE_PRINTS));
      const r = (MAX_DOT_R * Math.sqrt(size / this.tradeRef)) / crowd;
      const x = this.xOfSlice(this.slice(trades.times[i])) + 0.5;
      const y = this.yOf(trades.prices[i]);
      g.fillStyle = this.dotColour(trades.kinds[i]);
      if (r < 2 * MIN_DOT_R) {
        // Too small for a ring: a tick two device pixels wide at its price.
        const lw = Math.max(1, Math.round(this.dpr));
        g.globalAlpha = 0.75;
        g.fillRect(Math.floor(x) - lw, Math.round(y) - (lw >> 1), 2 * lw, lw);
        g.globalAlpha = 1;
        return;
      }
      g.beginPath();
      g.arc(x, y, r * this.dpr, 0, 2 * Math.PI);
      // Dense tape must not hide the book behind it: a see-through dot in a
      // solid ring, so the levels show through and each print keeps its edge.
      g.globalAlpha = 0.5;
      g.fill();
      g.globalAlpha = 1;
      g.strokeStyle = g.fillStyle;
      g.lineWidth = this.dpr;
      g.stroke();
    }

    // The canvas: the two images, then what is drawn fresh each time (the
    // current slice's dots, the axes, the hover text).
    compose() {
      const g = this.ctx;
      if (!g || !this.heat) return;
      this.composedAt = this.now;
      const dpr = this.dpr;
      g.fillStyle = this.colours.bg;
      g.fillRect(0, 0, this.canvas.width, this.canvas.height);
      g.drawImage(this.heat, 0, 0);
      g.drawImage(this.marks, 0, 0);
      if (!Number.isFinite(this.lo)) return;
      const trades = this.history.trades;
      const from = this.nowSlice * this.msPerPx;
      for (let t = trades.length - 1; t >= 0 && trades.time(t) >= from; t--) this.drawDot(g, trades.at(t));
      this.drawEdgeMarks(g);
      this.drawAxes(g, dpr);
      if (this.hover) this.drawHover(g, dpr);
    }

    // The VWAP and the band when outside the scale: their value at the edge.
    drawEdgeMarks(g) {
      const marks = [];
      if (this.book.vwap !== null) marks.push(['VWAP ', this.book.vwap, this.colours.vwap]);
      if (this.luld) {
        if (this.luld.up !== null) marks.push(['LU ', this.luld.up, this.colours.band]);
        if (this.luld.down !== null) marks.push(['LD ', this.luld.down, this.colours.band]);
      }
      g.font = `${Math.round(10 * this.dpr)}px ${this.font}`;
      g.textBaseline = 'middle';
      g.textAlign = 'left';
      let above = 0;
      let below = 0;
      for (const [name, price, colour] of marks) {
        if (price >= this.lo && price <= this.hi) continue;
        const top = price > this.hi;
        const y = top ? (6 + 12 * above++) * this.dpr : this.plotH - (6 + 12 * below++) * this.dpr;
        g.fillStyle = colour;
        g.fillText(name + this.formatPrice(price) + (top ? ' ▲' : ' ▼'), 4 * this.dpr, y);
      }
    }

    drawAxes(g, dpr) {
      const w = this.canvas.width;
      const h = this.canvas.height;
      g.fillStyle = this.colours.grid;
      g.fillRect(this.plotW, 0, Math.max(1, Math.round(dpr)), this.plotH);
      g.fillRect(0, this.plotH, w, Math.max(1, Math.round(dpr)));
      g.font = `${Math.round(10 * dpr)}px ${this.font}`;
      g.fillStyle = this.colours.text;

      // Price labels, a nice step apart, at least 28 CSS pixels.
      const minStep = this.lo >= 1 ? 0.01 : 0.0001;
      const step = Math.max(minStep, niceStep(((this.hi - this.lo) * 28 * dpr) / this.plotH));
      g.textAlign = 'left';
      g.textBaseline = 'middle';
      for (let p = Math.ceil(this.lo / step) * step; p <= this.hi; p += step) {
        const y = Math.round(this.yOf(p));
        if (y < 6 * dpr || y > this.plotH - 6 * dpr) continue;
        g.fillRect(this.plotW, y, 3 * dpr, Math.max(1, Math.round(dpr)));
        g.fillText(this.formatPrice(p), this.plotW + 5 * dpr, y);
      }
      const last = this.lastTrade;
      if (last !== null && last >= this.lo && last <= this.hi) {
        const y = Math.round(this.yOf(last));
        g.fillStyle = this.colours.flat;
        g.fillRect(this.plotW, y - 7 * dpr, w - this.plotW, 14 * dpr);
        g.fillStyle = this.colours.bg;
        g.fillText(this.formatPrice(last), this.plotW + 5 * dpr, y);
      }

      // Time labels in local time, about 80 CSS pixels apart.
      const pxPerS = 1000 / this.msPerPx;
      const stepS = TIME_STEPS_S.find((s) => s * pxPerS >= 80 * dpr) ?? 3600;
      const nowMs = (this.nowSlice + 1) * this.msPerPx;
      const firstMs = nowMs - this.nowX * this.msPerPx;
      g.fillStyle = this.colours.text;
      g.textAlign = 'center';
      g.textBaseline = 'top';
      // Steps of whole minutes and more fall on the local clock's minutes.
      const offset = new Date(firstMs).getTimezoneOffset() * 60000;
      for (let t = Math.ceil((firstMs - offset) / (stepS * 1000)) * stepS * 1000 + offset; t <= nowMs; t += stepS * 1000) {
        const x = this.xOfSlice(this.slice(t));
        if (x < 24 * dpr || x > this.plotW - 24 * dpr) continue;
        g.fillRect(x, this.plotH, Math.max(1, Math.round(dpr)), 3 * dpr);
        g.fillText(clockText(t, stepS < 60), x, this.plotH + 3 * dpr);
      }
    }

    // Price, time and size under the pointer.
    drawHover(g, dpr) {
      const { x, y } = this.hover;
      if (x < 0 || x >= this.plotW || y < 0 || y >= this.plotH || !Number.isFinite(this.lo)) return;
      const slice = this.nowSlice - (this.nowX - Math.floor(x));
      const time = (slice + 1) * this.msPerPx;
      const price = this.priceAt(y);
      let size = null;
      const at = this.history.columnAt(time);
      if (at && this.slice(at[0].time[at[1]]) === slice) {
        const [c, i] = at;
        size = this.sizeNear(c, i, price);
      }
      g.fillStyle = this.colours.text;
      g.fillRect(0, Math.round(y), this.plotW, 1);
      g.fillRect(Math.floor(x), 0, 1, this.plotH);
      const label = this.formatPrice(price) + '  ' + clockText(time, true) + (size === null ? '' : '  ' + size);
      g.font = `${Math.round(11 * dpr)}px ${this.font}`;
      const tw = g.measureText(label).width + 8 * dpr;
      const bx = Math.min(Math.max(0, x + 8 * dpr), this.plotW - tw);
      const by = Math.max(0, y - 20 * dpr);
      g.fillStyle = this.colours.grid;
      g.fillRect(bx, by, tw, 16 * dpr);
      g.fillStyle = this.colours.flat;
      g.textAlign = 'left';
      g.textBaseline = 'middle';
      g.fillText(label, bx + 4 * dpr, by + 8 * dpr);
    }

    // The size of the level whose band holds `price`, on either side.
    sizeNear(c, i, price) {
      let best = null;
      let dist = Infinity;
      const look = (prices, sizes, n) => {
        for (let k = 0; k < n; k++) {
          const d = Math.abs(prices[i * HEAT_LEVELS + k] - price);
          if (d < dist) {
            dist = d;
            best = sizes[i * HEAT_LEVELS + k];
          }
        }
      };
      look(c.bidPrice, c.bidSize, c.bidLevels[i]);
      look(c.askPrice, c.askSize, c.askLevels[i]);
      const pxPerPrice = this.plotH / (this.hi - this.lo);
      return dist * pxPerPrice <= 4 * this.dpr ? best : null;
    }
  }

  // ---- The pane ----------------------------------------------------------------
  // The chart exists only while its pane is open: closed, it costs nothing and
  // keeps nothing. It starts from the book and band the ladder shows.

  Page.createChart = ({ pane, canvas, spanLabel, formatPrice, lastTrade, invoke, notice, onChange }) => {
    const { text } = Page.helpers;
    let chart = null;
    let lastDepth = null;
    let lastLuld = null;
    let zoom = 1;
    const large = { size: 0, median: 0 }; // the montage's large-size rules, for the heatmap

    function show(open, width) {
      if (open === (chart !== null)) return;
      if (!open) {
        chart.close();
        chart = null;
        pane.hidden = true;
        document.body.classList.remove('chart-open');
        return;
      }
      if (width !== null && width > 0) document.body.style.setProperty('--chart-width', width + 'px');
      document.body.classList.add('chart-open');
      pane.hidden = false;
      chart = new PriceChart(pane, canvas, spanLabel, formatPrice, zoom);
      chart.large = large;
      if (lastDepth) chart.onDepth(lastDepth);
      if (lastLuld) chart.onLuld(lastLuld);
      if (lastTrade() !== null) chart.lastTrade = lastTrade();
    }

    function apply(r) {
      if (r && typeof r.chart === 'boolean') show(r.chart, finite(r.chart_width));
      const size = r ? finite(r.large_size) : null;
      if (size !== null) large.size = size;
      const median = r ? finite(r.large_size_median) : null;
      if (median !== null) large.median = median;
      onChange();
    }

    return Object.freeze({
      onDepth(p) {
        lastDepth = p;
        if (chart) chart.onDepth(p);
      },
      onTrade(price, size, cls) {
        if (chart) chart.onTrade(price, size, cls, chartNow());
      },
      onLuld(band) {
        lastLuld = band;
        if (chart) chart.onLuld(band);
      },
      reset() {
        if (chart) chart.reset();
      },
      setZoom(factor) {
        zoom = factor;
        if (chart) chart.setZoom(factor);
      },
      restyle() {
        if (chart) chart.restyle();
      },
      isOpen: () => chart !== null,
      show,
      apply,
      async setOpen(open) {
        try {
          apply(await invoke('set_chart_open', { open }));
        } catch (err) {
          notice.show('Chart not switched: ' + text(err));
        }
      },
      cycleSpan() {
        if (chart) chart.cycleSpan();
      },
      current: () => chart,
      now: chartNow,
    });
  };
})();
