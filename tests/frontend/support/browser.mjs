// One headless Chromium per test file, with the front end served by the
// browser's own request routing from frontend/dist (no server), and a guard
// that refuses and records every request that leaves loopback.
//
//   const harness = await openBrowser();
//   const page = await harness.newPage({ width: 1280, height: 800 });
//   await page.goto(harness.url("index.html"));
//   ...
//   harness.assertLoopbackOnly();
//   await harness.close();
//
// Requests to the page's own origin are answered from frontend/dist, or from a
// page that the test hands in with `pages`; requests to other loopback
// addresses (a tracker under test) pass through; anything else is aborted.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");
// TAVIK_FRONTEND_DIST serves another copy of the page's files (the timings
// compare two builds of the page that way).
export const distRoot = resolve(process.env.TAVIK_FRONTEND_DIST || join(repoRoot, "frontend/dist"));
export const fixturesRoot = resolve(here, "../fixtures");
// The libraries the build copies into the page's files from
// frontend/node_modules (scripts/install-deps), by the name the page asks for.
const frontendRoot = join(repoRoot, "frontend");
const vendorFiles = JSON.parse(readFileSync(join(frontendRoot, "vendor-files.json"), "utf8"));

// A port nothing listens on: the routing answers before any connection is made.
export const ORIGIN = "http://127.0.0.1:47931";

const CHROMIUM = process.env.TAVIK_CHROMIUM || "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
};

async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch (error) {
    throw new Error(`playwright-core is not installed in tests/frontend (scripts/install-deps runs npm ci): ${error.message}`);
  }
}

export function isLoopbackHost(hostname) {
  const host = hostname.replace(/^\[|\]$/g, "").toLowerCase();
  return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// The file of frontend/dist that a path names, or null (also for a path that
// climbs out of the folder); a library of the page comes from its package.
function distFile(pathname) {
  let relative = decodeURIComponent(pathname).replace(/^\/+/, "");
  if (relative === "") relative = "index.html";
  if (Object.hasOwn(vendorFiles, relative)) {
    const file = join(frontendRoot, vendorFiles[relative]);
    assert.ok(existsSync(file), `${file} is missing: run scripts/install-deps`);
    return file;
  }
  const file = normalize(join(distRoot, relative));
  if (!file.startsWith(distRoot + sep)) return null;
  return existsSync(file) && statSync(file).isFile() ? file : null;
}

export async function openBrowser({ pages = {} } = {}) {
  const { chromium } = await loadPlaywright();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  const offLoopback = [];
  const consoleErrors = [];
  const contexts = [];

  async function route(routeRequest) {
    const request = routeRequest.request();
    let url;
    try {
      url = new URL(request.url());
    } catch {
      offLoopback.push(request.url());
      return routeRequest.abort("blockedbyclient");
    }
    if (url.protocol === "data:" || url.protocol === "blob:") return routeRequest.fallback();
    if (!isLoopbackHost(url.hostname)) {
      offLoopback.push(request.url());
      return routeRequest.abort("blockedbyclient");
    }
    if (url.origin !== ORIGIN) return routeRequest.fallback();
    if (Object.hasOwn(pages, url.pathname)) {
      return routeRequest.fulfill({ status: 200, contentType: TYPES[".html"], body: pages[url.pathname],
        headers: { "Cache-Control": "no-store" } });
    }
    const file = distFile(url.pathname);
    if (!file) return routeRequest.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
    return routeRequest.fulfill({
      status: 200,
      contentType: TYPES[extname(file)] || "application/octet-stream",
      body: readFileSync(file),
      headers: { "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" },
    });
  }

  function watched(page) {
    page.on("pageerror", (error) => consoleErrors.push(`pageerror: ${error.message}`));
    page.on("console", (message) => {
      // Failed loads are the tests' own scripted answers (tiles, 404s); scripts' errors are not.
      if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
        consoleErrors.push(`console: ${message.text()}`);
      }
    });
    return page;
  }

  return {
    browser,
    offLoopback,
    consoleErrors,
    url: (path = "") => `${ORIGIN}/${path.replace(/^\/+/, "")}`,

    // A fresh context (own storage) with one page of the given size.
    async newPage({ width = 1280, height = 800, reducedMotion = "reduce" } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, reducedMotion, serviceWorkers: "block" });
      contexts.push(context);
      await context.route("**/*", route);
      return watched(await context.newPage());
    },

    // Closes the page and opens another in its context (the same storage and
    // cookies), as a program started again opens a window of its own. The
    // closed page runs no unload handlers: its goodbye to the program it
    // showed (the page's shutdown beacon) must not reach the next one.
    async reopenPage(page) {
      const context = page.context();
      await page.close({ runBeforeUnload: false });
      return watched(await context.newPage());
    },

    assertLoopbackOnly() {
      assert.deepEqual(offLoopback, [], "requests left loopback");
    },

    async close() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close();
    },
  };
}

export function fixturePage(name) {
  return readFileSync(join(fixturesRoot, name), "utf8");
}

// A sentence the page sets itself lasts until the next polled state, which may
// come within a frame: from now on every status sentence drawn is logged in
// the page's window.statusLog, each change once.
export function logStatusSentences(page) {
  return page.evaluate(() => {
    window.statusLog = [];
    new MutationObserver(() => {
      const text = document.querySelector(".view .status-text")?.textContent;
      if (text && window.statusLog.at(-1) !== text) window.statusLog.push(text);
    }).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true });
  });
}
