// The flight log of a long flight in Chromium (the design preview): every
// event is a row of the table, the rows outside the window are not laid out,
// and the row the pilot is reading stays where it is while polled states
// redraw the page, also where rows of other heights lie above it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openBrowser } from "../support/browser.mjs";
import { previewPage, previewTab } from "../support/pages.mjs";

let harness;
before(async () => {
  harness = await openBrowser({ pages: { "/preview.html": previewPage } });
});
after(async () => {
  harness.assertLoopbackOnly();
  assert.deepEqual(harness.consoleErrors, []);
  await harness.close();
});

// 500 events; every seventh a warning (a row with a chip, taller), some with
// a long message that wraps.
function longFlight() {
  const start = Date.UTC(2026, 5, 1, 9, 30, 0);
  const events = Array.from({ length: 500 }, (_, i) => ({
    id: `e${i}`, kind: i % 7 === 0 ? "overspeed" : "flaps", severity: i % 7 === 0 ? "warning" : "info",
    message: i % 11 === 0
      ? `Event ${i}: ${"a long explanation of what the aircraft did at this point of the flight ".repeat(3)}`
      : `Event ${i}: flaps set`,
    timestamp: new Date(start + i * 9000).toISOString(), phase: "cruise",
    snapshot: { altitude_ft: 3000 + i * 20, ias_kt: 250, groundspeed_kt: 300 },
  }));
  return { authenticated: true, phase: "cruise", session_uuid: "s-1", events, selected: { id: "1", callsign: "MVA100" } };
}

for (const size of [{ width: 1500, height: 900 }, { width: 780, height: 560 }]) {
  test(`the row being read stays in place while states redraw the log (${size.width}x${size.height})`, async () => {
    const page = await previewTab(harness, size);
    const state = longFlight();
    await page.evaluate((s) => window.app.mountPreview(s, { view: "flightlog" }), state);
    assert.equal(await page.locator('.flight-log tbody tr[role="row"]').count(), 500);

    // The pilot scrolls down the way a wheel does, each step drawn.
    const reading = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      for (let y = 0; y <= 12000; y += 400) {
        document.querySelector(".content").scrollTop = y;
        await frame();
      }
      const top = document.querySelector(".content").getBoundingClientRect().top;
      const row = [...document.querySelectorAll(".flight-log tbody tr")].find((r) => r.getBoundingClientRect().bottom > top);
      return { key: row.dataset.eventKey, offset: Math.round(row.getBoundingClientRect().top - top) };
    });
    assert.notEqual(reading.key, "e0");

    // Polled states arrive; one of them brings a new event at the end.
    const places = await page.evaluate(async ([s, key]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const seen = [];
      for (let i = 0; i < 6; i++) {
        const events = i === 3 ? [...s.events, { ...s.events[1], id: "new", timestamp: "2026-06-01T11:00:00Z" }] : s.events;
        window.app.updateState({ ...s, events, status: `sample ${i}` });
        await frame();
        await frame();
        const top = document.querySelector(".content").getBoundingClientRect().top;
        seen.push(Math.round(document.querySelector(`[data-event-key="${key}"]`).getBoundingClientRect().top - top));
      }
      return seen;
    }, [state, reading.key]);
    for (const offset of places) assert.ok(Math.abs(offset - reading.offset) <= 1, `${reading.offset} → ${places.join(", ")}`);
    await page.context().close();
  });
}
