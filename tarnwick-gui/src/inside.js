'use strict';

// The Inside panel: who has held the best price on each side over the last
// five minutes, as the native side counts it ("inside-update", once a second
// while the panel is open). Ctrl+I opens and closes it; the state is saved
// with the view settings.
//
// Needs the panel's element and its two lists, `invoke`, a notice and
// `onChange()`, told when the panel opened or closed. Offers: show(payload)
// for "inside-update"; apply(view) for the view settings' inside_panel;
// isOpen(); setOpen(open), which asks the native side too.
Page.createInside = ({ panel, bidList, askList, span, invoke, notice, onChange }) => {
  const { finite, text } = Page.helpers;
  let open = false;

  // "GSCO 62 % · 480 avg · ↻ 7"
  function line(h) {
    const share = finite(h.share);
    const avg = finite(h.avg_size);
    const refreshes = finite(h.refreshes);
    return `${text(h.mm)} ${share === null ? '--' : Math.round(share * 100)} % · ` +
      `${avg === null ? '--' : Math.round(avg)} avg · ↻ ${refreshes === null ? '--' : refreshes}`;
  }

  function fill(list, holders) {
    const lines = Array.isArray(holders) ? holders.map(line) : [];
    const items = list.children;
    for (let i = 0; i < lines.length; i++) {
      const li = i < items.length ? items[i] : list.appendChild(document.createElement('li'));
      if (li.textContent !== lines[i]) li.textContent = lines[i];
    }
    while (list.children.length > lines.length) list.lastElementChild.remove();
  }

  function show(p) {
    if (!open || !p) return;
    fill(bidList, p.bid);
    fill(askList, p.ask);
    const seconds = finite(p.window_s);
    const label = seconds === null ? '' : seconds >= 60 ? Math.floor(seconds / 60) + ' min' : Math.floor(seconds) + ' s';
    if (span.textContent !== label) span.textContent = label;
  }

  function showOpen(on) {
    open = on;
    panel.hidden = !on;
    if (!on) {
      bidList.replaceChildren();
      askList.replaceChildren();
      span.textContent = '';
    }
    onChange();
  }

  return Object.freeze({
    show,
    apply(v) {
      if (v && typeof v.inside_panel === 'boolean' && v.inside_panel !== open) showOpen(v.inside_panel);
    },
    isOpen: () => open,
    async setOpen(on) {
      try {
        const r = await invoke('set_inside_panel', { open: on });
        showOpen(r && typeof r.inside_panel === 'boolean' ? r.inside_panel : on);
      } catch (err) {
        notice.show('Inside panel: ' + text(err));
        throw err;
      }
    },
  });
};
