// Pages and bodies the browser tests and the front-end timings serve: the
// shipped shell page in two variants, and a one-pixel tile for map requests.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { distRoot } from "./browser.mjs";

export const TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

const index = readFileSync(join(distRoot, "index.html"), "utf8");
const handOver = '<script type="module">import * as app from "./app.js"; window.app = app;</script>\n</body>';

// The shipped index.html with a module that hands the application script to
// the test (window.app); everything else runs as it does in the window.
export const shellPage = index.replace("</body>", handOver);

// The same in design preview: the body's preview mark keeps the start-up
// from running, and the test mounts sample states with window.app.mountPreview.
export const previewPage = shellPage.replace("<body>", '<body data-preview="true">');

// A tab of the harness (openBrowser with previewPage at "/preview.html") on the
// preview page, with the public tile service answered inside the browser.
export async function previewTab(harness, size = { width: 1500, height: 900 }) {
  const page = await harness.newPage(size);
  await page.route(/^https:\/\/tile\.openstreetmap\.org\//, (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(harness.url("preview.html"));
  await page.waitForFunction(() => window.app && typeof window.app.mountPreview === "function");
  return page;
}
