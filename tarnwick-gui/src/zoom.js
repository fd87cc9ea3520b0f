'use strict';

// Zoom and contrast. The native side zooms the page and sizes the window to
// it; the page asks. Ctrl + wheel zooms wherever the pointer is (the wheel
// alone scrolls); the key that resets it is main.js's to route.
//
// Needs the Preferences dialog's zoom list (filled here with the levels),
// `invoke`, a notice, the chart part (its setZoom and restyle), `onChange()`,
// told when the zoom or the contrast changed, and `resync()`, which brings
// the view settings in force back from the native side after a refusal.
// Offers: percent() and highContrast(), in force; show(percent) and
// showHighContrast(on), which put a level or the contrast in force in the
// page alone; set(percent), which asks the native side too; reset().
Page.createZoom = ({ select, invoke, notice, chart, onChange, resync }) => {
  const { text } = Page.helpers;
  const ZOOM_MIN = 50;
  const ZOOM_MAX = 300;
  const ZOOM_STEP = 10;
  const ZOOM_DEFAULT = 100;
  // A mouse's wheel notch in the engine's wheelDeltaY, at any zoom (its deltaY
  // grows with the zoom); a touchpad's smaller deltas add up to one.
  const ZOOM_WHEEL_NOTCH = 120;
  let zoomPercent = ZOOM_DEFAULT;
  let highContrast = false;
  let zoomWheel = 0;
  // One set_zoom at a time, with the latest level: the native side gets the
  // levels in the order they were chosen (two calls at once could be taken in
  // either order), and a burst of notches costs two saves, not one each.
  let zoomSending = false;

  for (let z = ZOOM_MIN; z <= ZOOM_MAX; z += ZOOM_STEP) select.add(new Option(z + '%', String(z)));

  function show(percent) {
    zoomPercent = percent;
    chart.setZoom(percent / 100);
    onChange();
  }

  function showHighContrast(on) {
    highContrast = on;
    onChange();
    if (document.documentElement.classList.contains('high-contrast') === on) return;
    document.documentElement.classList.toggle('high-contrast', on);
    chart.restyle();
  }

  async function set(percent) {
    const next = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, percent));
    if (next === zoomPercent) return;
    // The next step counts from here, before the answer comes.
    show(next);
    if (zoomSending) return; // the call under way sends it next
    zoomSending = true;
    try {
      for (let sent = null; sent !== zoomPercent; ) {
        sent = zoomPercent;
        await invoke('set_zoom', { percent: sent });
      }
    } catch (err) {
      notice.show('Zoom not changed: ' + text(err));
      try {
        await resync();
      } catch (_) {
        // the notice says enough
      }
    } finally {
      zoomSending = false;
    }
  }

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
      set(zoomPercent - notches * ZOOM_STEP);
    },
    { passive: false },
  );

  return Object.freeze({
    percent: () => zoomPercent,
    highContrast: () => highContrast,
    show,
    showHighContrast,
    set,
    reset: () => set(ZOOM_DEFAULT),
  });
};
