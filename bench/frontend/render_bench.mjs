#!/usr/bin/env node
// The shell's renders of the views of one long flight, in headless Chromium
// (run by hand; nothing here is a test): updateState() with a state of 500
// events, the render into the page and the style and layout the browser does
// for it, for the active flight, the post-flight review and the flight log:
// the full view opened from another view (the dashboard; the review, which
// keeps the pilot on its own views, from diagnostics; target: median under
// 30 ms), a render that brings a new status line (30 ms), and on the active
// flight a poll that brings only a new sample (3 ms); in wall time and in the
// renderer's main-thread processor time, with the time to the next frame
// (paint included) beside them. Prints median, 90th percentile and maximum in
// milliseconds, and the load average before and after.
//
//   node bench/frontend/render_bench.mjs [--renders 120] [--events 500]
// Needs /usr/bin/chromium and tests/frontend/node_modules (scripts/install-deps).
import { openBrowser } from "../../tests/frontend/support/browser.mjs";
import { previewPage, previewTab } from "../../tests/frontend/support/pages.mjs";
import { option, print, printLoad, summary } from "./figures.mjs";

const renders = option("--renders", 120);
const eventCount = option("--events", 500);
const WARM_UP = 10;

// A long flight as the core reports it: every event kind, a diversion, the
// approach checkpoints, the runway analysis and a fare snapshot.
function flightState(count, phase) {
  const kinds = [
    ["phase", "info"], ["flaps", "info"], ["gear", "info"], ["engine", "info"], ["overspeed", "warning"],
    ["lighting_advisory", "advisory"], ["airborne", "info"], ["flap_advisory", "advisory"], ["pause", "warning"],
  ];
  const phases = ["taxi_out", "takeoff", "climb", "cruise", "descent", "approach"];
  const start = Date.UTC(2026, 2, 14, 9, 30, 0);
  const events = Array.from({ length: count }, (_, i) => {
    const [kind, severity] = kinds[i % kinds.length];
    return {
      id: `${start + i * 7000}-${kind}-${i}`, kind, severity,
      message: `${kind.replace(/_/g, " ")} event ${i}: passing FL${100 + (i % 280)} on the arrival into Munich`,
      timestamp: new Date(start + i * 7000).toISOString(), phase: phases[Math.floor(i / 90) % phases.length],
      snapshot: { altitude_ft: 3000 + i * 61, ias_kt: 180 + (i % 120), groundspeed_kt: 240 + (i % 200),
        vertical_speed_fpm: (i % 3 - 1) * 1800, fuel_lb: 21000 - i * 20, flaps_pct: (i % 5) * 25, gear_down: i % 7 === 0 },
    };
  });
  const checkpoint = (agl, status) => ({ status, agl_ft: agl, ias_kt: 142, groundspeed_kt: 138, vertical_speed_fpm: -720,
    flaps_pct: 100, gear_down: true, issues: status === "attention" ? ["Sink rate above 1,000 fpm", "Flaps not in landing configuration"] : [] });
  return {
    authenticated: true, phase, status: "Tracking MRV204", status_level: "success",
    pilot: { display_name: "Ari Tavik", callsign: "MRV0001", rank: "Captain", hub: "EDDF", current_airport: "EDDF" },
    selected: {
      id: "204", callsign: "MRV204", flight_number: "204", departure: "EDDF", arrival: "EDDM", alternate: "EDDN",
      departure_name: "Frankfurt", arrival_name: "Munich", aircraft: "D-AMRV", aircraft_type: "A320",
      fare_snapshot: {
        available: true, source: "phpvms", currency: "EUR", target_load_factor: 82, passenger_count: 151,
        passenger_capacity: 180, passenger_load_factor: 83.9, cargo_count: 2400, cargo_capacity: 4000,
        cargo_load_factor: 60, projected_revenue: 24150, projected_fare_cost: 3100, projected_net: 21050,
        fares: [
          { code: "Y", name: "Economy", type: "passenger", count: 139, capacity: 162, price: 129, revenue: 17931, load_factor: 85.8 },
          { code: "J", name: "Business", type: "passenger", count: 12, capacity: 18, price: 389, revenue: 4668, load_factor: 66.7 },
          { code: "C", name: "Cargo", type: "cargo", count: 2400, capacity: 4000, price: 0.65, revenue: 1560, load_factor: 60 },
        ],
      },
    },
    session_uuid: "3c1d1c9e-5a3e-4d8b-9a57-1f7c0e6b1a20",
    telemetry: { altitude_ft: 4200, ias_kt: 162, groundspeed_kt: 171, vertical_speed_fpm: -780, heading_deg: 262,
      fuel_lb: 11040, agl_ft: 2710, latitude: 48.3538, longitude: 11.7861, flaps_pct: 50, simulator: "X-Plane",
      parking_brake: false, engine_running: true, on_ground: false, gear_down: true, beacon_light: true, landing_light: true },
    summary: {
      flight_seconds: 3960, airborne_seconds: 3120, taxi_out_seconds: 540, taxi_in_seconds: 300, fuel_used_lb: 9960,
      distance_flown_nm: 262.4, landing_rate_fpm: -184, touchdown_ias_kt: 138, touchdown_groundspeed_kt: 134,
      touchdown_heading_deg: 263, touchdown_flaps_pct: 100, touchdown_gear_down: true, touchdown_landing_light: true,
      landing_fuel_lb: 11040, touchdown_distance_nm: 0.42, bounce_count: 0, highest_bounce_agl_ft: 0, completion_mode: "automatic",
      start_fuel_lb: 21000, end_fuel_lb: 10900, max_altitude_ft: 36000, max_agl_ft: 35100, max_ias_kt: 301,
      max_groundspeed_kt: 468, max_climb_fpm: 3100, max_descent_fpm: -2600, event_count: count, warning_count: 110,
      advisory_count: 111,
      approach_1000: checkpoint(1000, "stable"), approach_500: checkpoint(500, "attention"), approach_100: checkpoint(100, "stable"),
      approach_overall: "attention",
      runway_analysis: { runway_ident: "26R", status: "matched", planned_runway: "26R", threshold_distance_ft: 1240,
        centerline_offset_ft: -9, heading_error_deg: 1.4, runway_remaining_ft: 11200, touchdown_zone: true },
    },
    events,
    diversions: [],
    diagnostics: { api_status: "Connected", pending_telemetry: 4, pending_events: 1 },
  };
}

printLoad("before");
const harness = await openBrowser({ pages: { "/preview.html": previewPage } });
try {
  const page = await previewTab(harness);
  // Main-thread processor time of the renderer, from the DevTools protocol: on
  // a loaded machine the wall time mostly measures the wait for a core.
  const devtools = await page.context().newCDPSession(page);
  await devtools.send("Performance.enable", { timeDomain: "threadTicks" });
  const threadTime = async () =>
    (await devtools.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime").value * 1000;
  // The view each full view is opened from: in review the page keeps the
  // pilot on the review views, so a dashboard would never be drawn there.
  const cases = [["active", "approach", "dashboard"], ["review", "review", "diagnostics"], ["flightlog", "cruise", "dashboard"]];
  for (const [view, phase, from] of cases) {
    const shown = await page.evaluate(([base, viewKey]) => {
      window.benchState = base;
      window.benchRender = 0;
      window.app.mountPreview(base, { view: viewKey });
      return document.querySelector("[data-view-key]")?.dataset.viewKey;
    }, [flightState(eventCount, phase), view]);
    if (shown !== view) throw new Error(`the ${view} view rendered as ${shown}`);
    // One render as the page gets it: `step` (page code) changes what the
    // render brings, then updateState and the style and layout it causes.
    const measure = async (step) => {
      const layout = [];
      const frame = [];
      const processor = [];
      for (let i = 0; i < renders + WARM_UP; i++) {
        await page.evaluate(`(() => { const n = window.benchRender++; ${step.before || ""} })()`);
        const before = await threadTime();
        const wall = await page.evaluate(`(() => {
          const n = window.benchRender;
          const t0 = performance.now();
          ${step.render}
          void document.body.offsetHeight;
          window.benchStart = t0;
          return performance.now() - t0;
        })()`);
        const cpu = (await threadTime()) - before;
        // The frame that shows it, paint included, then a quiet frame before the next render.
        const toFrame = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            const done = performance.now() - window.benchStart;
            requestAnimationFrame(() => resolve(done));
          };
          channel.port2.postMessage(0);
        })));
        if (i < WARM_UP) continue;
        layout.push(wall);
        processor.push(cpu);
        frame.push(toFrame);
      }
      return { layout, processor, frame };
    };
    const report = (title, target, figures) => {
      console.log(`  ${title}`);
      print("    updateState + render + style and layout", target, summary(figures.layout));
      print("    the same in main-thread processor time", target, summary(figures.processor));
      print("    to the next frame (paint included)", null, summary(figures.frame));
    };
    const rows = await page.evaluate(() => document.querySelectorAll(".flight-log tbody tr, .timeline-entry").length);
    console.log(`${view}: ${eventCount} events, ${rows} log or timeline rows`);
    // The whole view drawn afresh: the pilot comes from another view.
    report(`the full view, opened from ${from}`, 30, await measure({
      before: `window.app.ui.view = ${JSON.stringify(from)}; window.app.render({ force: true });
        if (document.querySelector("[data-view-key]")?.dataset.viewKey !== ${JSON.stringify(from)}) throw new Error("${from} was not drawn");`,
      render: `window.app.ui.view = ${JSON.stringify(view)}; window.app.updateState({ ...window.benchState, status: "Tracking MRV204 · " + n });`,
    }));
    report("a new status line", 30, await measure({
      render: `window.app.updateState({ ...window.benchState, status: "Tracking MRV204 · sample " + n });`,
    }));
    if (view === "active") {
      // What a poll brings while flying: the next sample, nothing else.
      report("a new sample only (the state poll in flight)", 3, await measure({
        render: `window.app.updateState({ ...window.benchState, telemetry: { ...window.benchState.telemetry,
          altitude_ft: 4200 - n * 13, ias_kt: 162 - (n % 5), groundspeed_kt: 171 - (n % 7), vertical_speed_fpm: -780 - (n % 40),
          fuel_lb: 11040 - n, agl_ft: 2710 - n * 13, latitude: 48.3538 + n / 10000, longitude: 11.7861 + n / 10000 } });`,
      }));
    }
  }
  printLoad("after");
  if (harness.consoleErrors.length) console.log("page errors:", harness.consoleErrors);
  harness.assertLoopbackOnly();
} finally {
  await harness.close();
}
