'use strict';

// The caret rest. A focused field's blinking caret has the engine draw a
// frame for every blink, most of what the window costs while nothing
// happens. As GTK's own entries stop blinking after a pause, the caret rests
// after CARET_REST_MS without typing: the field gives up the engine's focus
// but keeps its focus look, and the next key brings the focus back before
// anything handles that key, so the key types into the field (or acts) as if
// the focus had stayed. With a screen reader running the caret never rests:
// a field that let go of the focus by itself would have the reader announce
// the page instead. The engine hands a key to GTK's input method only while
// an editable element has the focus, and decides so before the page sees the
// key, so a dead key or a compose sequence begun at rest would type nothing:
// the shell is told while the caret rests and wakes it before it lets the
// next key go on.
//
// Needs the field, the bridge's `caretRests` and `fieldKey(e)`, the field's
// own key handler, run for a key that woke the caret (the key was aimed at
// the page, not the field). Its listeners go on at creation, after the
// field's own. Offers: showScreenReader(running) for "screen-reader-status";
// rest(), which rests the caret now as the timer would; armed(), whether the
// timer runs; resting(), whether the caret rests.
Page.createCaretRest = ({ field, caretRests, fieldKey }) => {
  const CARET_REST_MS = 10000;
  let caretRestTimer = null;
  let restingCaret = null; // [start, end] of the resting field's caret
  let screenReader = false;

  function restCaretLater() {
    clearTimeout(caretRestTimer);
    caretRestTimer = setTimeout(restCaret, CARET_REST_MS);
  }

  function restCaret() {
    caretRestTimer = null;
    if (screenReader || document.activeElement !== field) return;
    // A selection shows no caret, so there is nothing to rest.
    if (field.selectionStart !== field.selectionEnd) return;
    restingCaret = [field.selectionStart, field.selectionEnd];
    field.classList.add('caret-resting');
    field.blur();
    caretRests(wakeCaret);
  }

  // Forgets the resting caret without taking the focus back (a click or a
  // focus elsewhere moves the focus on as it would from the focused field).
  function forgetRestingCaret() {
    if (restingCaret === null) return;
    restingCaret = null;
    field.classList.remove('caret-resting');
    caretRests(null);
  }

  function wakeCaret() {
    if (restingCaret === null) return;
    const [start, end] = restingCaret;
    forgetRestingCaret();
    field.focus();
    field.setSelectionRange(start, end);
  }

  field.addEventListener('focus', () => {
    forgetRestingCaret();
    restCaretLater();
  });
  field.addEventListener('blur', () => {
    clearTimeout(caretRestTimer);
    caretRestTimer = null;
  });
  for (const type of ['keydown', 'input', 'mousedown']) {
    field.addEventListener(type, () => {
      if (document.activeElement === field) restCaretLater();
    });
  }
  // Capture, so the focus is back before any other listener sees the key (one
  // that came before the shell heard of the rest).
  window.addEventListener(
    'keydown',
    (e) => {
      if (restingCaret === null) return;
      wakeCaret();
      fieldKey(e);
    },
    true,
  );
  // After every other listener: a press whose default was prevented (the
  // chart's) leaves the focus where it is, so the caret stays at rest.
  window.addEventListener('mousedown', (e) => {
    if (restingCaret !== null && e.target !== field && !e.defaultPrevented) forgetRestingCaret();
  });
  document.addEventListener('focusin', (e) => {
    if (e.target !== field) forgetRestingCaret();
  });

  return Object.freeze({
    showScreenReader(running) {
      screenReader = running;
      if (!running) {
        if (document.activeElement === field) restCaretLater();
      } else if (restingCaret !== null) {
        wakeCaret();
      }
    },
    rest: restCaret,
    armed: () => caretRestTimer !== null,
    resting: () => restingCaret !== null,
  });
};
