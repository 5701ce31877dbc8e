#!/usr/bin/env node
// Front-end timings in headless Chromium (run by hand; nothing here is a test):
//   map:   LiveFlightMap.redraw() with 150 flights and a selected flight with a
//          320-point recorded track, while panning (target: median under 8 ms);
//   shell: updateState() plus the render of the shell for a state with 500
//          events (target: under 20 ms).
// Prints median, 90th percentile and maximum of each in milliseconds.
//
//   node bench/frontend/map_bench.mjs [--frames 300] [--renders 200]
// Needs /usr/bin/chromium and tests/frontend/node_modules (scripts/install-deps).
import { fixturePage, openBrowser } from "../../tests/frontend/support/browser.mjs";
import { TILE, previewPage, previewTab } from "../../tests/frontend/support/pages.mjs";
import { option, print, printLoad, summary } from "./figures.mjs";

const frames = option("--frames", 300);
const renders = option("--renders", 200);

printLoad("before");
const harness = await openBrowser({ pages: {
  "/live-map-test.html": fixturePage("live-map.html"), "/preview.html": previewPage } });
try {
  const page = await harness.newPage({ width: 1500, height: 900 });
  await page.route("**/__nvacars/map/tiles/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(harness.url("live-map-test.html"));
  await page.waitForFunction(() => window.mapReady === true);
  const map = await page.evaluate(async (count) => {
    document.getElementById("target").style.cssText = "width:1200px;height:640px";
    window.makeMap({ enabled: true, styles: ["streets"] });
    // 150 flights over Europe and the North Atlantic, a few without airports.
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const flights = Array.from({ length: 150 }, (_, i) => ({
      session: `s${i}`, callsign: `MRV${100 + i}`, latitude: 35 + random() * 30, longitude: -40 + random() * 60,
      heading_deg: random() * 360, altitude_ft: 30000 + random() * 9000, groundspeed_kt: 420 + random() * 60,
      source: i % 3 ? "norvane_acars" : "phpvms", departure: "BIKF", arrival: "EGLL", aircraft: "A320",
      departure_latitude: i % 5 ? 63.985 : null, departure_longitude: i % 5 ? -22.605 : null,
      arrival_latitude: 51.47, arrival_longitude: -0.4543, last_seen_at: "",
    }));
    map.setFlights({ flights });
    map.setZoom(5);
    // Select the first flight and answer its track loader with 320 points.
    const marker = document.querySelector(".acars-map-aircraft");
    marker.click();
    await new Promise((r) => setTimeout(r, 0));
    const call = window.trackCalls[window.trackCalls.length - 1];
    const track = Array.from({ length: count }, (_, i) => [63.9 - i * 0.04, -22.6 + i * 0.07]);
    call.resolve({ session: call.argument, points: track });
    await new Promise((r) => setTimeout(r, 50));
    return { selected: map.selectedFlightSession, points: map.activeTrack.length, flights: map.flights.length };
  }, 320);
  if (map.points !== 320 || map.flights !== 150) throw new Error(`unexpected map set-up: ${JSON.stringify(map)}`);

  const timings = await page.evaluate(async (n) => {
    const redraw = [];
    const withLayout = [];
    for (let i = 0; i < n; i++) {
      // Pan back and forth over the traffic, as a drag does between two pointer moves.
      const east = Math.floor(i / 40) % 2 === 0;
      map.center = { x: map.center.x + (east ? 9 : -9), y: map.center.y + (i % 20 < 10 ? 2 : -2) };
      const t0 = performance.now();
      map.redraw();
      const t1 = performance.now();
      void map.element.offsetHeight;
      const t2 = performance.now();
      redraw.push(t1 - t0);
      withLayout.push(t2 - t0);
      if (i % 30 === 0) await new Promise((r) => requestAnimationFrame(() => r()));
    }
    return { redraw, withLayout, markers: document.querySelectorAll(".acars-map-aircraft").length };
  }, frames);
  console.log(`map: 150 flights, ${map.points}-point track selected, ${frames} pans, ` +
    `${timings.markers} markers in view at the end`);
  print("redraw()", 8, summary(timings.redraw));
  print("redraw() + the style and layout it causes", null, summary(timings.withLayout));

  const shell = await previewTab(harness);
  for (const view of ["dashboard", "timeline"]) {
    const samples = await shell.evaluate(async ([n, viewKey]) => {
      const events = Array.from({ length: 500 }, (_, i) => ({
        type: "phase", message: `Event ${i}: climb through FL${100 + i}`, phase: "climb", severity: "info",
        timestamp: new Date(Date.UTC(2026, 0, 1, 10, 0, i)).toISOString(), latitude: 64, longitude: -22,
      }));
      const base = {
        authenticated: true, phase: "cruise", events, status: "Tracking", status_level: "success",
        pilot: { display_name: "Ari Tavik", callsign: "MRV0001", rank: "Captain", hub: "BIKF" },
        selected: { callsign: "MRV123", departure: "BIKF", arrival: "EGLL" },
        diagnostics: { pending_events: 3, pending_telemetry: 12 },
      };
      window.app.mountPreview(base, { view: viewKey });
      const out = [];
      for (let i = 0; i < n; i++) {
        const next = { ...base, status: `Tracking · sample ${i}` };
        const t0 = performance.now();
        window.app.updateState(next);
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
        if (i % 20 === 0) await new Promise((r) => setTimeout(r, 0));
      }
      return out;
    }, [renders, view]);
    print(`shell: updateState + render, 500 events, ${view}`, 20, summary(samples));
  }
  printLoad("after");
  if (harness.consoleErrors.length) console.log("page errors:", harness.consoleErrors);
  harness.assertLoopbackOnly();
} finally {
  await harness.close();
}
