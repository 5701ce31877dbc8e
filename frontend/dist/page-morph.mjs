// Puts a render's markup into the live document by changing only the nodes
// that differ (a keyed DOM morph), so the button under the pointer, the
// field with the caret, the scroll offsets and the decoded pictures stay as
// they are.
//
// The blocks that the markup marks (cachedMarkup, markup.mjs) go one step
// further: a block whose text is the same as at the last render is passed
// over without being parsed or walked; when only blocks inside a block
// changed, just those are morphed; a new block is filled in one go. Nodes
// are matched by key within one block (its own elements, not those of the
// blocks inside it).
import morphdom from "morphdom";

const OPEN = "<!--cached ";
const CLOSE = "<!--/cached-->";
const PLACEHOLDER = "cached:";
const COMMENT_NODE = 8;

// Elements matched by key rather than by place, so that a node with a state
// of its own is never morphed into another one: ids, the two maps' mount
// points (whose children are the map components) and the flight log's rows.
function nodeKey(node) {
  if (!node || node.nodeType !== 1) return undefined;
  const id = node.getAttribute("id");
  if (id) return id;
  const live = node.getAttribute("data-live-map-target");
  if (live !== null) return `live-map:${live}`;
  if (node.hasAttribute("data-replay-map-target")) return "replay-map";
  const event = node.getAttribute("data-event-key");
  if (event !== null) return `event:${event}`;
  return undefined;
}

const FIELD_TAGS = new Set(["INPUT", "SELECT", "TEXTAREA"]);

// Elements whose children the page draws itself: the maps' mount points
// (the map components) and the clock (its timer).
const OWN_CONTENT = ["data-live-map-target", "data-replay-map-target", "data-own-content"];

function copyAttributes(from, to) {
  const wanted = to.attributes;
  for (let i = 0; i < wanted.length; i++) {
    const { name, value } = wanted[i];
    if (from.getAttribute(name) !== value) from.setAttribute(name, value);
  }
  if (from.attributes.length === wanted.length) return;
  for (const { name } of [...from.attributes]) if (!to.hasAttribute(name)) from.removeAttribute(name);
}

// What each drawn element holds: the text and identity of the block drawn
// into it, its skeleton (the text with the blocks inside it cut out) and
// the elements of those blocks in order. The texts are the markup
// functions' own strings, never pieces cut from a whole render (a piece
// would keep that render's text alive).
const drawn = new WeakMap();

// The markup with the content of each outermost block cut out: `parse` has
// a placeholder comment naming the block in its place, `shape` a plain one
// (what stays the same from one render to the next while only blocks
// change), `order` the blocks' indices; the blocks' identities are noted in
// `identities`. Null when the markers and the block texts disagree. A block
// is stepped over by its length: its text is not read here.
export function blockSkeleton(markup, texts, identities) {
  let parse = "";
  let shape = "";
  const order = [];
  let at = 0;
  for (;;) {
    const start = markup.indexOf(OPEN, at);
    if (start < 0) break;
    const headEnd = markup.indexOf("-->", start);
    if (headEnd < 0) return null;
    const [index, identity = ""] = markup.slice(start + OPEN.length, headEnd).split(" ");
    const text = texts[Number(index)];
    const contentStart = headEnd + 3;
    if (typeof text !== "string" || !markup.startsWith(CLOSE, contentStart + text.length)) return null;
    identities[Number(index)] = identity;
    order.push(Number(index));
    const before = markup.slice(at, start);
    parse += `${before}<!--${PLACEHOLDER}${index}-->`;
    shape += `${before}<!--cached-->`;
    at = contentStart + text.length + CLOSE.length;
  }
  const rest = markup.slice(at);
  return { parse: parse + rest, shape: shape + rest, order };
}

// The block an element of the parsed markup stands for (its one child is a
// placeholder), or -1.
function placeholderIndex(element) {
  const only = element.firstChild;
  if (!only || only !== element.lastChild || only.nodeType !== COMMENT_NODE) return -1;
  return only.data.startsWith(PLACEHOLDER) ? Number(only.data.slice(PLACEHOLDER.length)) : -1;
}

// The recorded elements of the blocks inside an element, when they are
// still where they were drawn (other code may have replaced one).
function nestedInPlace(element, nested, count) {
  if (nested.length !== count) return false;
  let previous = null;
  for (const inner of nested) {
    if (!inner.isConnected || !element.contains(inner) || inner === element) return false;
    if (previous && !(previous.compareDocumentPosition(inner) & 4 /* Node.DOCUMENT_POSITION_FOLLOWING */)) return false;
    previous = inner;
  }
  return true;
}

// Applies `markup` to the children of `root`; `texts` are the block texts
// its cachedMarkup comments name (takeCachedBlocks). The focused field keeps
// what the pilot is typing and an open select list.
export function morphMarkup(root, markup, texts = []) {
  const doc = root.ownerDocument;
  const focused = doc ? doc.activeElement : null;
  const identities = [];

  // The content of `element` made `text` (of block `index`, -1 for the
  // render's whole markup).
  const update = (element, text, index) => {
    const last = drawn.get(element);
    if (last && last.text === text) return;
    const identity = index < 0 ? "" : identities[index];
    if (last && last.identity !== identity) {
      fill(element, text, identity);
      return;
    }
    const skeleton = blockSkeleton(text, texts, identities);
    if (skeleton === null) {
      // The markers do not fit: the text goes in whole, as plain markup.
      drawn.delete(element);
      morph(element, text, null);
      return;
    }
    if (last && last.shape === skeleton.shape && nestedInPlace(element, last.nested, skeleton.order.length)) {
      // Only blocks inside changed: the element's own nodes stay untouched.
      skeleton.order.forEach((inner, k) => update(last.nested[k], texts[inner], inner));
      last.text = text;
      return;
    }
    const nested = morph(element, skeleton.parse, skeleton);
    drawn.set(element, { text, identity, shape: skeleton.shape, nested });
  };

  // A block drawn afresh: its markup goes straight into the element, and so
  // does that of the blocks inside it.
  const fill = (element, text, identity) => {
    const skeleton = blockSkeleton(text, texts, identities);
    element.innerHTML = skeleton ? skeleton.parse : text;
    const nested = [];
    if (skeleton && skeleton.order.length > 0) {
      const placeholders = [];
      const walker = doc.createTreeWalker(element, 128 /* NodeFilter.SHOW_COMMENT */);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.data.startsWith(PLACEHOLDER)) placeholders.push(node);
      }
      for (const node of placeholders) {
        const parent = node.parentNode;
        const inner = parent ? placeholderIndex(parent) : -1;
        if (inner < 0) continue;
        fill(parent, texts[inner], identities[inner]);
        nested.push(parent);
      }
    }
    if (skeleton) drawn.set(element, { text, identity, shape: skeleton.shape, nested });
    else drawn.delete(element);
  };

  // morphdom over the element's children; the blocks inside are updated on
  // their own. Returns their elements in order.
  const morph = (element, text, skeleton) => {
    // In document order: a block's element, or the placeholder of a new one.
    const nested = [];
    morphdom(element, `<div>${text}</div>`, {
      childrenOnly: true,
      getNodeKey: nodeKey,
      onNodeAdded(node) {
        if (skeleton && node.nodeType === COMMENT_NODE && node.data.startsWith(PLACEHOLDER)) nested.push(node);
        return node;
      },
      onBeforeElUpdated(from, to) {
        if (OWN_CONTENT.some((name) => from.hasAttribute(name))) {
          copyAttributes(from, to);
          return false;
        }
        if (from === focused && FIELD_TAGS.has(from.nodeName)) {
          // The disabled state still follows the render (a busy sign-in).
          from.disabled = to.hasAttribute("disabled");
          return false;
        }
        const inner = skeleton ? placeholderIndex(to) : -1;
        if (inner >= 0) {
          copyAttributes(from, to);
          update(from, texts[inner], inner);
          nested.push(from);
          return false;
        }
        // An element that held a block and now holds plain markup forgets it.
        drawn.delete(from);
        // Most of the page is as it was: the browser's own comparison passes
        // over an unchanged part faster than a walk through it.
        return !from.isEqualNode(to);
      },
    });
    // Blocks that came with new elements.
    return nested.map((entry) => {
      if (entry.nodeType !== COMMENT_NODE) return entry;
      const parent = entry.parentNode;
      const inner = parent && parent.firstChild === entry ? placeholderIndex(parent) : -1;
      if (inner < 0) return parent;
      fill(parent, texts[inner], identities[inner]);
      return parent;
    }).filter((entry) => entry && entry.isConnected);
  };

  update(root, markup, -1);
}
