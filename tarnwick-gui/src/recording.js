'use strict';

// Recording the feed and exporting the trades: the REC badge, the status line
// in the Preferences dialog, Ctrl+R and Ctrl+E.
//
// Needs the badge and the status line elements, `invoke`, a notice (its
// show(message)) and `onChange()`, told when a key changed the recording.
// Offers: show(status) for a "recording-status" payload or a command's
// answer; wanted(), whether recording is switched on; set(on); exportTrades();
// state(), the status in force ({ state, file, dropped, error, seq }).
Page.createRecording = ({ badge, status, invoke, notice, onChange }) => {
  const { finite, text, setShown } = Page.helpers;
  let recording = { state: 'off', file: '', dropped: 0, error: '', seq: -1 };

  function show(st) {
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
    setShown(badge, recording.state === 'on' ? 'REC' : failed ? 'REC failed' : null);
    badge.classList.toggle('failed', failed);
    badge.title = failed ? recording.error : recording.file;
    const where = recording.file ? ' \u2014 ' + recording.file : '';
    const state = failed ? 'failed: ' + recording.error : recording.state + where;
    status.textContent = 'Recording ' + state + ' \u00b7 ' + recording.dropped + ' dropped';
  }

  // Switched on, whether it runs or failed: the view file says so, and switching off clears a failure.
  function wanted() {
    return recording.state !== 'off';
  }

  async function set(on) {
    try {
      show(await invoke('set_recording', { enabled: on }));
      onChange();
    } catch (err) {
      notice.show('Recording not switched: ' + text(err));
    }
  }

  async function exportTrades() {
    try {
      const r = await invoke('export_trades');
      const dropped = r.dropped > 0 ? ' (the oldest ' + r.dropped + ' no longer kept)' : '';
      notice.show('Saved ' + r.trades + ' trades to ' + text(r.path) + dropped);
    } catch (err) {
      notice.show('Export failed: ' + text(err));
    }
  }

  return Object.freeze({ show, wanted, set, exportTrades, state: () => ({ ...recording }) });
};
