'use strict';

// Feed health: the stale warning (badge and dimming), the feed readout and
// the locked/crossed badge, all off (and out of sight) when the view setting
// says so. The native side sends the figures on its depth tick; the page
// decides what is stale with the same threshold the native side uses for the
// window's urgency hint.
//
// Needs the badge, the book flag and the readout elements, and
// `isConnected()`, the page's belief that a connection is up. Offers:
// onHealth(figures) for "feed-health"; onBook(bid, ask) with each depth
// update's best prices; clear(); apply(view) for the view settings'
// feed_health and stale_after_ms; settings(), those two as in force.
Page.createFeedHealth = ({ staleBadge, bookFlag, readout, isConnected }) => {
  const { finite, text, setShown } = Page.helpers;
  let enabled = true;
  let staleAfterMs = 5000;
  let bookFlagText = null; // 'LOCKED' or 'CROSSED' while the book is
  let bookFlagSince = 0; // performance.now() when it became so
  let lastFeedText = '';
  let lastFeedFigures = ''; // the readout without the book flag's age
  let feedTextAt = 0; // performance.now() when the readout was last rewritten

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

  function onHealth(h) {
    if (!enabled || !isConnected()) return;
    const silence = finite(h.last_message_age_ms) ?? 0;
    const stale = silence >= staleAfterMs;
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
    const shown = bookFlagText ? figures + ' ' + age(now - bookFlagSince) : figures;
    if (shown !== lastFeedText && (figures !== lastFeedFigures || now - feedTextAt >= 1000)) {
      lastFeedText = shown;
      lastFeedFigures = figures;
      feedTextAt = now;
      setShown(readout, shown);
    }
    const warn = stale || bookFlagText !== null || finite(h.gaps) > 0;
    readout.classList.toggle('warn', warn);
  }

  function clear() {
    setShown(staleBadge, null);
    setShown(bookFlag, null);
    setShown(readout, null);
    document.body.classList.remove('feed-stale');
    bookFlagText = null;
    lastFeedText = '';
    lastFeedFigures = '';
  }

  return Object.freeze({
    onHealth,
    onBook(bid, ask) {
      if (enabled) flagBook(bid, ask);
    },
    clear,
    apply(v) {
      if (typeof v.feed_health === 'boolean') enabled = v.feed_health;
      const stale = finite(v.stale_after_ms);
      if (stale !== null) staleAfterMs = stale;
      if (!enabled) clear();
    },
    settings: () => ({ feed_health: enabled, stale_after_ms: staleAfterMs }),
  });
};
