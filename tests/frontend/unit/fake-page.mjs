// A page just big enough for the shell: the container keeps the last markup,
// and the test names the elements that exist and the one that has focus.
export function fakePage() {
  const elements = new Map();
  const root = {
    html: "",
    renders: 0,
    set innerHTML(value) {
      this.html = value;
      this.renders += 1;
    },
    get innerHTML() {
      return this.html;
    },
    listeners: {},
    querySelector: () => null,
    addEventListener(name, fn) {
      this.listeners[name] = fn;
    },
  };
  const doc = {
    activeElement: null,
    hidden: false,
    body: { dataset: {} },
    getElementById: (id) => (id === "app" ? root : elements.get(id) || null),
    listeners: {},
    addEventListener(name, fn) {
      this.listeners[name] = fn;
    },
  };
  return { root, doc, elements };
}

// The fake container has no nodes to morph: a render's markup replaces its
// text, which the tests read.
export function replaceMarkup(root, markup) {
  root.innerHTML = markup;
}

// A click on an element with the given attributes, as the delegated listener
// receives it.
export function clickOn(attributes) {
  const element = { getAttribute: (name) => attributes[name] ?? null };
  element.closest = () => element;
  return { target: element, preventDefault() {} };
}

// The page's surroundings for a test: the fake page, the binding, no timers
// or storage, a fixed clock, console errors into `logged`, a live map that
// does nothing.
export function testEnvironment(page, binding, logged) {
  return {
    document: () => page.doc,
    window: () => ({ host: { desktop: { App: binding } }, runtime: {} }),
    storage: () => null,
    setTimeout: () => 0,
    clearTimeout() {},
    setInterval: () => 0,
    clearInterval() {},
    now: () => Date.parse("2026-06-01T12:00:00Z"),
    console: { error: (...args) => logged.push(args) },
    applyMarkup: replaceMarkup,
    makeLiveMap: () => ({
      element: {}, mount() {}, setFlights() {}, setUnavailable() {}, refreshATC() {}, setTileSource() {},
    }),
  };
}

// Local storage in memory; `map` shows what the page wrote.
export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
  };
}
