'use strict';

// The page's parts share nothing but this object. Each script after this one
// adds one factory to it (its file says what the factory needs and what the
// part it makes offers); main.js makes the parts, wires them together and
// publishes them as `Page.app` for the tests and the test probe.
const Page = {};

// Formatting shared by main.js and the parts: none of it keeps state.
Page.helpers = Object.freeze({
  // A payload's number, or null for an absent or non-finite one.
  finite(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  },

  text(v) {
    if (typeof v === 'string') return v;
    return v === null || v === undefined ? '' : String(v);
  },

  // Shows `content` in `node`, or hides the node for null; writes only what
  // changed, as each write is a frame the engine paints.
  setShown(node, content) {
    const show = content !== null;
    if (show && node.textContent !== content) node.textContent = content;
    if (node.hidden === show) node.hidden = !show;
  },
});

// The page notice: one line in the toolbar that goes after 8 seconds.
// `node` is the notice's element; show(message) puts a message there.
Page.createNotice = (node) => {
  const { setShown } = Page.helpers;
  let timer = null;
  return Object.freeze({
    show(message) {
      setShown(node, message);
      node.title = message;
      clearTimeout(timer);
      timer = setTimeout(() => setShown(node, null), 8000);
    },
  });
};
