'use strict';

// The Preferences dialog: the program's own settings (feed health, recording,
// the chart, zoom, contrast), apart from the connection settings.
//
// The dialog knows nothing of what its preferences mean. Each one is added
// with its controls and two functions: `current()`, the values in force now
// (a check box's as a boolean, any other control's as its text), and
// `apply(values)`, which puts them in force and rejects with the text to show
// when they are refused. A new switch is one more `add`.
//
// Keys (Ctrl+R, Ctrl+G, Ctrl + wheel) change some of these while the dialog
// is open. The dialog shows what is in force when it opens and again when a
// preference changes behind it (`sync`), and Save sends only what the user
// changed from what it showed and what differs from the state at Save, so it
// never undoes a key pressed meanwhile. Preferences are sent in the order
// they were added; the first refusal stops the rest and shows in the dialog.
Page.PreferencesDialog = class PreferencesDialog {
  // `overlay` holds the dialog box; `save`, `cancel` its buttons; `message`
  // its line for a refusal; `refresh()` brings the state in force up to date
  // before the dialog fills itself (it may reject; the dialog opens anyway).
  constructor(overlay, { save, cancel, message, refresh }) {
    this.overlay = overlay;
    this.saveButton = save;
    this.message = message;
    this.refresh = refresh;
    this.prefs = [];
    save.addEventListener('click', () => this.save());
    cancel.addEventListener('click', () => this.close());
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) this.close();
    });
  }

  add({ controls, current, apply }) {
    this.prefs.push({ controls, current, apply, shown: null });
  }

  isShown() {
    return !this.overlay.classList.contains('hidden');
  }

  async open() {
    try {
      await this.refresh();
    } catch (_) {
      // what is known already is shown
    }
    for (const p of this.prefs) PreferencesDialog.show(p, p.current());
    this.say(null);
    this.overlay.classList.remove('hidden');
    const first = this.prefs.length > 0 ? this.prefs[0].controls[0] : null;
    if (first) first.focus();
  }

  close() {
    this.overlay.classList.add('hidden');
  }

  // A preference changed behind the open dialog: it shows the new state,
  // which replaces an unsaved edit of that preference (the later act wins).
  sync() {
    if (!this.isShown()) return;
    for (const p of this.prefs) {
      const now = p.current();
      if (!PreferencesDialog.same(now, p.shown)) PreferencesDialog.show(p, now);
    }
  }

  async save() {
    this.saveButton.disabled = true;
    this.say(null);
    try {
      for (const p of this.prefs) {
        const values = p.controls.map(PreferencesDialog.read);
        if (PreferencesDialog.same(values, p.shown) || PreferencesDialog.same(values, p.current())) continue;
        await p.apply(values);
        p.shown = values;
      }
      this.close();
    } catch (err) {
      this.say('Not saved: ' + (err === null || err === undefined ? '' : String(err)));
    }
    this.saveButton.disabled = false;
  }

  say(text) {
    this.message.textContent = text === null ? '' : text;
    this.message.hidden = text === null;
    if (text !== null) this.message.scrollIntoView({ block: 'nearest' });
  }

  static show(p, values) {
    p.controls.forEach((c, i) => {
      if (c.type === 'checkbox') c.checked = values[i] === true;
      else c.value = String(values[i]);
    });
    // As the controls show it: a value a list does not offer reads as none.
    p.shown = p.controls.map(PreferencesDialog.read);
  }

  static read(c) {
    return c.type === 'checkbox' ? c.checked : c.value;
  }

  static same(a, b) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
  }
};

// The program's own view preferences in that dialog. The feed-health pair
// goes first: its threshold is the one a user can type wrong, and a refusal
// then leaves everything after it as it was.
//
// Needs the dialog's elements (`overlay`, `save`, `cancel`, `message` and the
// controls `feedHealth`, `stale`, `record`, `chart`, `zoom`, `highContrast`,
// `largeSize`, `largeMedian`, `largePrint`, `minPrint`, `mmFocus`, `inside`),
// `invoke`, and the parts whose preferences it holds: `feedHealth`,
// `recording`, `chart`, `zoom`, `montage`, `inside`. Offers: apply(view), which puts a
// get_view_settings result in force in those parts; open(), close(),
// isShown(); sync(), for a preference changed behind the open dialog;
// settings(), the view settings in force; dialog, the dialog itself.
Page.createViewPreferences = ({ controls, invoke, feedHealth, recording, chart, zoom, montage, inside }) => {
  const { finite } = Page.helpers;

  function apply(v) {
    if (!v) return;
    if (v.recording) recording.show(v.recording);
    chart.apply(v);
    feedHealth.apply(v);
    const percent = finite(v.zoom_percent);
    if (percent !== null) zoom.show(percent);
    if (typeof v.high_contrast === 'boolean') zoom.showHighContrast(v.high_contrast);
    montage.apply(v);
    inside.apply(v);
  }

  const dialog = new Page.PreferencesDialog(controls.overlay, {
    save: controls.save,
    cancel: controls.cancel,
    message: controls.message,
    refresh: async () => {
      try {
        apply(await invoke('get_view_settings'));
      } catch (err) {
        console.error('get_view_settings failed:', err);
      }
    },
  });
  dialog.add({
    controls: [controls.feedHealth, controls.stale],
    current: () => {
      const health = feedHealth.settings();
      return [health.feed_health, String(health.stale_after_ms)];
    },
    apply: async ([feedHealthOn, staleAfterMs]) => {
      await invoke('save_view_settings', { staleAfterMs, feedHealth: feedHealthOn });
      apply(await invoke('get_view_settings'));
    },
  });
  dialog.add({
    controls: [controls.record],
    current: () => [recording.wanted()],
    apply: async ([on]) => recording.show(await invoke('set_recording', { enabled: on })),
  });
  dialog.add({
    controls: [controls.chart],
    current: () => [chart.isOpen()],
    apply: async ([open]) => chart.apply(await invoke('set_chart_open', { open })),
  });
  dialog.add({
    controls: [controls.zoom],
    current: () => [String(zoom.percent())],
    apply: async ([level]) => {
      const percent = parseInt(level, 10);
      await invoke('set_zoom', { percent });
      zoom.show(percent);
    },
  });
  dialog.add({
    controls: [controls.highContrast],
    current: () => [zoom.highContrast()],
    apply: async ([on]) => {
      await invoke('set_high_contrast', { enabled: on });
      zoom.showHighContrast(on);
    },
  });

  // The montage's thresholds go together, as typed: a refusal names the one
  // that is wrong and leaves them all as they were.
  dialog.add({
    controls: [controls.largeSize, controls.largeMedian, controls.largePrint, controls.minPrint, controls.mmFocus],
    current: () => {
      const m = montage.settings();
      return [String(m.large_size), String(m.large_size_median), String(m.large_print), String(m.min_print), m.mm_focus];
    },
    apply: async ([largeSize, largeSizeMedian, largePrint, minPrint, focus]) => {
      await invoke('save_montage', { largeSize, largeSizeMedian, largePrint, minPrint, focus });
      apply(await invoke('get_view_settings'));
    },
  });
  dialog.add({
    controls: [controls.inside],
    current: () => [inside.isOpen()],
    apply: async ([open]) => inside.setOpen(open),
  });

  return Object.freeze({
    apply,
    open: () => dialog.open(),
    close: () => dialog.close(),
    isShown: () => dialog.isShown(),
    sync: () => dialog.sync(),
    settings: () => ({ ...feedHealth.settings(), zoom_percent: zoom.percent(), high_contrast: zoom.highContrast() }),
    dialog,
  });
};
