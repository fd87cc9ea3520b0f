'use strict';

// The montage's marks, beside the ladder and time and sales: large resting
// size on the ladder, large prints and a minimum print size in time and
// sales, and up to three market makers in focus. Every one of them is off
// until the Preferences dialog turns it on; off, the page carries none of
// their classes or elements. They only add classes (`mt-*`, `tas-large`) and
// their own elements, never change a text or a class the page already has.
//
// Needs the ladder body, the time-and-sales filter indicator, the focus
// readout line, `invoke`, a notice and `formatPrice`. Offers: apply(view) for the view settings' montage members;
// settings(), those in force; ladder(bids, asks), called as the ladder is
// drawn: null when nothing is marked, else a function (row, bidPair,
// askPair) that marks one row; keepsPrint(size) and largePrint(size) for
// each print; onSymbol(symbol) when the connected symbol changes; marks(),
// the market makers in focus; toggleMark(name).
Page.createMontage = ({ bookBody, tasFilter, focusReadout, invoke, notice, formatPrice }) => {
  const { finite, text, setShown } = Page.helpers;
  const FOCUS_COLOURS = 3;
  let largeSize = 0;
  let largeMedian = 0;
  let largePrintSize = 0;
  let minPrint = 0;
  let focus = false;
  let savedMarks = {}; // symbol -> names, as the view file has them
  let shownSymbol = '';
  // The marks of the shown symbol by focus colour: a mark keeps its colour
  // while others come and go.
  let slots = [null, null, null];
  // The ladder still carries marks that the settings in force no longer want.
  let ladderMarked = false;

  function marking() {
    return largeSize > 0 || largeMedian > 0 || (focus && slots.some((s) => s !== null));
  }

  function median(bids, asks) {
    const sizes = [];
    for (const side of [bids, asks]) {
      for (const level of side) {
        if (!level || !Array.isArray(level.exchanges)) continue;
        for (const pair of level.exchanges) {
          const n = finite(pair[1]);
          if (n !== null) sizes.push(n);
        }
      }
    }
    if (sizes.length === 0) return null;
    sizes.sort((a, b) => a - b);
    const mid = sizes.length >> 1;
    return sizes.length % 2 ? sizes[mid] : (sizes[mid - 1] + sizes[mid]) / 2;
  }

  function mark(cell, cls, on) {
    if (cell.classList.contains(cls) !== on) cell.classList.toggle(cls, on);
  }

  function slotOf(name) {
    return focus && name ? slots.indexOf(name) : -1;
  }

  // Cells 0-2 are the bid pair's, 4-6 the ask pair's; the size cell is the
  // outer one of each half.
  function markHalf(cells, from, sizeCell, pair, threshold) {
    const size = pair ? finite(pair[1]) : null;
    mark(cells[sizeCell], 'mt-large', threshold !== null && size !== null && size >= threshold);
    const slot = pair ? slotOf(text(pair[0])) : -1;
    for (let c = from; c < from + 3; c++) {
      for (let k = 0; k < FOCUS_COLOURS; k++) mark(cells[c], 'mt-focus-' + k, k === slot);
    }
  }

  function ladder(bids, asks) {
    const on = marking();
    if (!on && !ladderMarked) return null;
    ladderMarked = on;
    let threshold = null;
    if (on) {
      const candidates = [];
      if (largeSize > 0) candidates.push(largeSize);
      if (largeMedian > 0) {
        const m = median(bids, asks);
        if (m !== null && m > 0) candidates.push(largeMedian * m);
      }
      // Either rule marks a row: the lower threshold is the one that decides.
      if (candidates.length > 0) threshold = Math.min(...candidates);
    }
    return (tr, b, a) => {
      const cells = tr.cells;
      markHalf(cells, 0, 0, on ? b : null, threshold);
      markHalf(cells, 4, 6, on ? a : null, threshold);
    };
  }

  // ---- Focus ---------------------------------------------------------------

  function names() {
    return slots.filter((s) => s !== null);
  }

  function loadMarks() {
    const list = Array.isArray(savedMarks[shownSymbol]) ? savedMarks[shownSymbol] : [];
    slots = [null, null, null];
    list.slice(0, FOCUS_COLOURS).forEach((name, i) => {
      slots[i] = text(name);
    });
  }

  // Where each marked market maker stands in the last ladder: its best row on each side.
  function standing(name, side, sideName) {
    for (let i = 0; i < side.length; i++) {
      const level = side[i];
      if (!level || !Array.isArray(level.exchanges)) continue;
      const pair = level.exchanges.find((p) => text(p[0]) === name);
      if (pair) return `${sideName} ${formatPrice(level.price)} × ${text(pair[1])} (level ${i + 1})`;
    }
    return `${sideName} —`;
  }

  let lastBids = [];
  let lastAsks = [];

  function showReadout() {
    const shown = focus ? names() : [];
    if (shown.length === 0) {
      if (!focusReadout.hidden) {
        focusReadout.replaceChildren();
        focusReadout.hidden = true;
      }
      return;
    }
    const parts = slots
      .map((name, k) => (name === null ? null : { k, line: `${name} ${standing(name, lastBids, 'bid')} · ${standing(name, lastAsks, 'ask')}` }))
      .filter((p) => p !== null);
    const spans = focusReadout.children;
    const same = spans.length === parts.length &&
      parts.every((p, i) => spans[i].textContent === p.line && spans[i].className === 'mt-focus-line mt-focus-' + p.k);
    if (!same) {
      focusReadout.replaceChildren(...parts.map((p) => {
        const span = document.createElement('span');
        span.className = 'mt-focus-line mt-focus-' + p.k;
        span.textContent = p.line;
        return span;
      }));
    }
    if (focusReadout.hidden) focusReadout.hidden = false;
  }

  function onBook(bids, asks) {
    lastBids = bids;
    lastAsks = asks;
    if (focus) showReadout();
  }

  function saveMarks() {
    const sym = shownSymbol;
    if (!sym) return;
    const list = names();
    if (list.length === 0) delete savedMarks[sym];
    else savedMarks[sym] = list;
    invoke('set_focus_marks', { symbol: sym, marks: list.join(',') }).catch((err) => notice.show('Marks not saved: ' + text(err)));
  }

  function toggleMark(name) {
    if (!focus || !name || !shownSymbol) return;
    const slot = slots.indexOf(name);
    if (slot >= 0) {
      slots[slot] = null;
    } else {
      const free = slots.indexOf(null);
      if (free < 0) {
        notice.show('Three market makers are marked already: click one to clear it');
        return;
      }
      slots[free] = name;
    }
    saveMarks();
    showReadout();
  }

  bookBody.addEventListener('click', (e) => {
    if (!focus) return;
    const cell = e.target instanceof Element ? e.target.closest('td') : null;
    if (!cell || (cell.cellIndex !== 1 && cell.cellIndex !== 5)) return;
    const name = cell.textContent;
    // "L1" stands for a row without a market maker.
    if (name && name !== 'L1') toggleMark(name);
  });

  // ---- Time and sales ------------------------------------------------------

  function showFilter() {
    setShown(tasFilter, minPrint > 0 ? '≥ ' + minPrint : null);
  }

  function apply(v) {
    if (!v) return;
    const whole = (x) => {
      const n = finite(x);
      return n !== null && n >= 0 ? n : 0;
    };
    if ('large_size' in v) largeSize = whole(v.large_size);
    if ('large_size_median' in v) largeMedian = whole(v.large_size_median);
    if ('large_print' in v) largePrintSize = whole(v.large_print);
    if ('min_print' in v) minPrint = whole(v.min_print);
    if (typeof v.mm_focus === 'boolean') focus = v.mm_focus;
    if (v.mm_marks && typeof v.mm_marks === 'object') {
      savedMarks = { ...v.mm_marks };
      loadMarks();
    }
    showFilter();
    showReadout();
  }

  return Object.freeze({
    apply,
    settings: () => ({
      large_size: largeSize,
      large_size_median: largeMedian,
      large_print: largePrintSize,
      min_print: minPrint,
      mm_focus: focus,
    }),
    ladder,
    onBook,
    keepsPrint(size) {
      const n = finite(size);
      return minPrint <= 0 || n === null || n >= minPrint;
    },
    largePrint(size) {
      const n = finite(size);
      return largePrintSize > 0 && n !== null && n >= largePrintSize;
    },
    onSymbol(sym) {
      const next = text(sym);
      if (next === shownSymbol) return;
      shownSymbol = next;
      loadMarks();
      showReadout();
    },
    marks: names,
    toggleMark,
  });
};
