// The page's half of the bridge, injected by the shell at document start,
// before any page script runs. It defines the global `tarnwick` with
// invoke(name, args) -> Promise, listen(name, handler) -> unlisten and
// caretRests(wake or null), and forwards the page's errors to the log.
// The message handlers are captured here, so the page cannot redirect them.
// Invoke replies are JSON text: {"ok": value} or {"error": text}; the promise
// resolves with the value or rejects with the text.
(() => {
  const handlers = window.webkit.messageHandlers;
  const invokeHandler = handlers.tarnwickInvoke;
  const logHandler = handlers.tarnwickLog;
  const caretHandler = handlers.tarnwickCaret;
  const listeners = new Map();
  let wakeCaret = null;

  const describe = (v) => {
    if (v instanceof Error) return v.stack ? `${v.message}\n${v.stack}` : String(v.message);
    if (typeof v === 'string') return v;
    try { return JSON.stringify(v); } catch (_) { return String(v); }
  };
  const report = (text) => { try { logHandler.postMessage(String(text)); } catch (_) {} };

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(`cannot serialize the arguments of ${cmd}: ${describe(e)}`);
    }
    return invokeHandler.postMessage(message).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(r, 'error')) throw r.error;
        return r.ok;
      },
      (e) => { throw describe(e); });
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  }

  function dispatch(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of [...set]) {
        try { entry.handler({ event, payload }); } catch (e) { report(`listener of ${event} failed: ${describe(e)}`); }
      }
    }
  }

  // A text field that gave up the focus while its caret rests: `wake` (or
  // null once it has woken) is called by the shell before the next key goes on.
  function caretRests(wake) {
    wakeCaret = typeof wake === 'function' ? wake : null;
    try { caretHandler.postMessage(wakeCaret !== null); } catch (_) {}
  }
  function wake() {
    const w = wakeCaret;
    wakeCaret = null;
    if (w) { try { w(); } catch (e) { report(`caret wake failed: ${describe(e)}`); } }
  }

  Object.defineProperty(window, 'tarnwick', { value: Object.freeze({ invoke, listen, caretRests }) });
  Object.defineProperty(window, '__tarnwickDispatch', { value: dispatch });
  Object.defineProperty(window, '__tarnwickWakeCaret', { value: wake });

  const consoleError = console.error.bind(console);
  console.error = (...args) => { report(`console.error: ${args.map(describe).join(' ')}`); consoleError(...args); };
  window.addEventListener('error', (e) => {
    const t = e.target;
    if (t && t !== window && (t.src || t.href)) report(`failed to load ${t.src || t.href}`);
    // The engine's notice that a size changed again after its resize notification
    // in the same frame: nothing failed, and the notification comes next frame.
    else if (/^ResizeObserver loop/.test(e.message)) return;
    else report(`uncaught ${e.message} (${e.filename}:${e.lineno})`);
  }, true);
  window.addEventListener('unhandledrejection', (e) => report(`unhandled rejection: ${describe(e.reason)}`));
  document.addEventListener('securitypolicyviolation', (e) =>
    report(`content security policy blocked ${e.blockedURI || 'inline code'} (${e.violatedDirective})`));
})();
