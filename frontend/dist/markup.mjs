// Markup text helpers. Every value from the core or the pilot enters the page
// through `esc`, and an address reaches href or src only through `httpURL`.

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#039;" };

export function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The match is found in the raw text, and the pieces around it are escaped on
// their own, so a query can never cut an entity in half.
export function highlightMatch(value, query) {
  const text = value === undefined || value === null ? "" : String(value);
  const needle = query === undefined || query === null ? "" : String(query).trim();
  if (needle === "") return esc(text);
  // A case-insensitive search of the raw text; lower-casing both sides could
  // change their lengths and shift the match.
  const found = new RegExp(needle.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "i").exec(text);
  if (!found) return esc(text);
  const at = found.index;
  const end = at + found[0].length;
  return `${esc(text.slice(0, at))}<mark class="search-hit">${esc(text.slice(at, end))}</mark>${esc(text.slice(end))}`;
}

// The content of one element (between `open` and `close`, its own tags) that
// the page draws from this markup alone. While the content's markup is the
// same as at the last render, the page leaves its nodes as they are and does
// not even parse it again; a new block, or one whose `identity` changed
// (another view in the same place), is filled in one go rather than morphed
// node by node. Only for content that no other code changes in place. The
// text stays whole in the markup, between two comments that name the
// block; the page takes the block texts themselves with takeCachedBlocks().
let cachedBlocks = [];

export function cachedMarkup(open, inner, close, identity = "") {
  const text = String(inner);
  const index = cachedBlocks.push(text) - 1;
  return `${open}<!--cached ${index} ${String(identity).replace(/[^\w-]/g, "")}-->${text}<!--/cached-->${close}`;
}

// cachedMarkup for the markup of one whole element, as the markup functions
// write it; "" stays "".
export function cachedElement(markup, identity = "") {
  const text = String(markup).trim();
  const open = text.indexOf(">") + 1;
  const close = text.lastIndexOf("</");
  if (open <= 0 || close < open) return text;
  return cachedMarkup(text.slice(0, open), text.slice(open, close), text.slice(close), identity);
}

// The block texts made since the last call, by the index their comments name.
export function takeCachedBlocks() {
  const taken = cachedBlocks;
  cachedBlocks = [];
  return taken;
}

export function icon(name, className = "") {
  const classes = className ? `icon ${esc(className)}` : "icon";
  return `<svg class="${classes}" aria-hidden="true" focusable="false"><use href="#i-${esc(name)}"></use></svg>`;
}

// An http or https address that parses, without user name or password; ""
// for anything else. The result is the parsed form, safe in a quoted attribute
// once escaped.
export function httpURL(value) {
  if (typeof value !== "string") return "";
  const text = value.trim();
  if (text === "") return "";
  let url;
  try {
    url = new URL(text);
  } catch {
    return "";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "";
  if (url.username !== "" || url.password !== "") return "";
  return url.href;
}
