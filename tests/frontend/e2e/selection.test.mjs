// The selection and booking views against the real program: tracker_headless
// talking to fake-airline, the pilot signed in through the page. Nothing here
// starts a flight (the bid auto-start is switched off through the stored
// setting), so no simulator is ever looked for or connected.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { logStatusSentences, openBrowser } from "../support/browser.mjs";
import { finishTrackerFile, startTrackerWithAirline } from "../support/tracker.mjs";

let harness;
let programs;
let page;
const WIDE = { width: 1500, height: 900 };
const SMALL = { width: 780, height: 560 };

before(async () => {
  programs = await startTrackerWithAirline();
  harness = await openBrowser();
  page = await harness.newPage(WIDE);
  await page.context().addInitScript(() => localStorage.setItem("nvacars.auto_start", "false"));
  await page.goto(programs.tracker.startAddress);
  await page.fill("#loginId", "pilot@marvessa.example");
  await page.fill("#loginPassword", "tavik-dev-password");
  await page.click(".login-submit");
  await page.waitForSelector(".shell .sidebar", { timeout: 30000 });
  await logStatusSentences(page);
});
after(() => finishTrackerFile(harness, programs));

const coreState = () => page.evaluate(() => window.host.desktop.App.GetState());
const airlineState = () => programs.airline.control("GET", "/__fake/state");
const requests = async (since = 0) => programs.airline.control("GET", `/__fake/requests?since=${since}`);
const lastSeq = async () => {
  const list = await requests();
  return list.length > 0 ? list.at(-1).seq : 0;
};
const bidOf = (airline, id) => airline.bids.find((b) => b.bid_id === id);

// The latest sentence shown that matches, once one has been shown.
async function waitForStatus(pattern) {
  const found = await page.waitForFunction((source) => window.statusLog.findLast((t) => new RegExp(source).test(t)),
    pattern.source, { timeout: 20000 });
  return found.jsonValue();
}

// Waits in the test itself for a condition the browser does not see.
async function until(condition, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The core has finished its work (a bids load, a matching) and the page shows it.
async function idle() {
  await until(async () => !(await coreState()).busy, 20000);
  await page.waitForFunction(() => !document.querySelector(".view .status-banner .spinner"));
}

const REFUSAL = "Enter a valid 4-letter departure ICAO before selecting a charter aircraft.";

async function openTool(view) {
  if (!(await page.$(`.sidebar [data-view="${view}"]`))) await page.click('.sidebar [data-action="toggle-tools"]');
  await page.click(`.sidebar [data-view="${view}"]`);
  await page.waitForSelector(`.view-${view}`);
}

// Both window sizes, the view scrolled to `top` (its beginning, past the hero).
async function screenshots(name, top = ".selection-layout") {
  const dir = process.env.TAVIK_SCREENSHOT_DIR || "";
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  for (const size of [WIDE, SMALL]) {
    await page.setViewportSize(size);
    await page.evaluate((selector) => document.querySelector(selector)?.scrollIntoView(), top);
    await page.screenshot({ path: join(dir, `selection-${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(WIDE);
}

test("My Flights loads the bids and saves the web site's aircraft that match by type", async () => {
  await page.click('.sidebar [data-view="myflights"]');
  const status = await waitForStatus(/^Automatically matched and saved \d website aircraft selections? by type\./);
  assert.match(status, /No second selection required\.$/);
  assert.equal(await page.textContent(".view-myflights .panel-head .muted"), "4 bids loaded");
  // The bid whose web site aircraft is parked at its departure keeps that aircraft, now saved for the flight.
  const parked = bidOf(await airlineState(), "504");
  assert.equal(parked.aircraft_id, parked.website_aircraft_id);
  assert.notEqual(parked.aircraft_id, "");
  assert.equal(await page.locator('.selection-row[data-flight-key="bid:501"] [data-action="start-flight"]').isEnabled(), true);
  await screenshots("myflights");
});

test("the picker: arrow keys move among the aircraft, a choice waits for Save, Save changes the bid and starts nothing", async () => {
  await idle();
  // The synthetic flight's bid: its aircraft and two more of its type wait at the departure.
  const bidRow = '.selection-row[data-flight-key="bid:501"]';
  assert.equal(await page.textContent(`${bidRow} [data-action="choose-aircraft"]`), "Change");
  await page.click(`${bidRow} [data-action="choose-aircraft"]`);
  await page.waitForFunction(() => document.activeElement?.id === "aircraftPickerSearch" &&
    document.querySelectorAll('[data-aircraft-picker] [data-action="select-aircraft"]').length > 1);
  const ids = await page.$$eval('[data-aircraft-picker] [data-action="select-aircraft"]', (n) => n.map((e) => e.id));
  const saved = bidOf(await airlineState(), "501").aircraft_id;
  // The bid's own aircraft is the one marked.
  assert.deepEqual(await page.$$eval("[data-aircraft-picker] .is-active", (n) => n.map((e) => e.dataset.aircraftId)), [saved]);
  const focused = () => page.evaluate(() => document.activeElement?.id);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), ids[0]);
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), ids.at(-1), "Up from the first wraps to the last");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), ids[0], "Down from the last wraps to the first");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  const chosen = ids[1].replace("aircraftOption-", "");
  assert.notEqual(chosen, saved);
  await page.waitForSelector(`#${ids[1]}.is-active`);
  assert.equal(await page.isEnabled('[data-action="save-bid-selection"]'), true);
  assert.equal(bidOf(await airlineState(), "501").aircraft_id, saved, "choosing saves nothing");

  // Typing a filter keeps the field, its focus and caret.
  await page.focus("#aircraftPickerSearch");
  await page.keyboard.type("d-");
  assert.equal(await page.inputValue("#aircraftPickerSearch"), "d-");
  assert.equal(await focused(), "aircraftPickerSearch");
  assert.match(await page.textContent(".aircraft-picker-meta"), /^\d+ of \d+ compatible aircraft/);

  await page.click('[data-action="save-bid-selection"]');
  await waitForStatus(/^Aircraft saved to My Bids on your VA website\. Flight recording has not started\.$/);
  assert.equal(await page.$("[data-aircraft-picker]"), null);
  const airline = await airlineState();
  assert.equal(bidOf(airline, "501").aircraft_id, chosen);
  assert.deepEqual(airline.sessions, []);
  assert.equal((await coreState()).phase, "idle");
});

test("a press that meets a redraw still clicks, and Escape closes the picker wherever the focus is", async () => {
  await idle();
  const button = page.locator('.selection-row[data-flight-key="bid:501"] [data-action="choose-aircraft"]');
  // The list may still be redrawn after the last save; the button is wherever it is drawn last.
  let box = null;
  for (let tries = 0; box === null; tries++) {
    assert.ok(tries < 50, "the bid's Change button is never drawn");
    await button.waitFor({ state: "visible" });
    box = await button.boundingBox();
  }
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  // The page redraws under the pressed button, as when the core's state arrives.
  await page.evaluate(async () => (await import("./app.js")).render({ force: true }));
  await page.mouse.up();
  // The picker puts the focus in its search field once drawn; the pilot then clicks beside it.
  await page.waitForFunction(() => document.activeElement?.id === "aircraftPickerSearch", null, { timeout: 5000 });
  await page.evaluate(() => document.activeElement?.blur());
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("[data-aircraft-picker]"), null, { timeout: 5000 });
});

test("Find a Flight: a sort alone is one filter, Load More pages on, and a flight is booked with the picker's aircraft", async () => {
  await openTool("find");
  assert.match(await page.textContent('#flightSearchForm [type="submit"]'), /Browse All Routes/);
  await page.selectOption("#flightSort", "distance");
  assert.match(await page.textContent('#flightSearchForm [type="submit"]'), /Search Routes/);
  const mark = await lastSeq();
  await page.click('#flightSearchForm [type="submit"]');
  await page.waitForFunction(() => /^50 shown of \d+ matching routes • 1 active filter$/.test(
    document.querySelector(".flight-search-meta")?.textContent ?? ""));
  const searches = (await requests(mark)).filter((r) => r.path.endsWith("/flights/search"));
  assert.equal(searches.length, 1);
  assert.equal(searches[0].query, "page=1&per_page=50&sort=distance&source=scheduled");
  await idle();
  await page.click('[data-action="load-more-flights"]');
  await page.waitForFunction(() => /^100 shown of /.test(document.querySelector(".flight-search-meta")?.textContent ?? ""));

  // Airports typed in lower case are searched in capitals.
  await page.fill("#flightDeparture", "eddf");
  await page.fill("#flightArrival", "lfpg");
  await page.click('#flightSearchForm [type="submit"]');
  // The meta line counts the fields as soon as focus leaves them; the rows come with the answer.
  await page.waitForFunction(() => /3 active filters$/.test(document.querySelector(".flight-search-meta")?.textContent ?? "") &&
    /EDDF → LFPG/.test(document.querySelector(".selection-row[data-flight-key]")?.textContent ?? ""));
  const row = page.locator(".selection-row[data-flight-key]").first();
  await screenshots("find", ".flight-search-meta");
  await idle();
  await row.locator('[data-action="choose-aircraft"]').click();
  await page.waitForSelector('[data-aircraft-picker] [data-action="select-aircraft"]');
  assert.equal(await page.$('[data-action="save-bid-selection"]'), null, "no save strip for a scheduled flight");
  const option = page.locator('[data-aircraft-picker] [data-action="select-aircraft"]').first();
  const registration = (await option.locator("strong").first().textContent()).trim();
  const aircraftID = (await option.getAttribute("data-aircraft-id"));
  await option.click();
  await page.waitForFunction(() => !document.querySelector("[data-aircraft-picker]"));
  assert.equal((await row.locator(".sel-aircraft strong").textContent()).trim(), registration);
  const flightID = await row.getAttribute("data-flight-key");
  const callsign = (await row.locator(".sel-flight").textContent()).trim();

  await row.locator('[data-action="create-bid"]').click();
  const status = await waitForStatus(/saved on the website\. You can start it later\.$/);
  assert.equal(status, `${callsign} and ${registration} saved on the website. You can start it later.`);
  assert.equal(await page.textContent(".topbar h1"), "My Flights");
  const booked = (await airlineState()).bids.find((b) => b.flight_id === flightID);
  assert.equal(booked.aircraft_id, aircraftID);
});

test("live flights: fields take capitals within their limits, one press sends one search, a card is booked", async () => {
  await openTool("liveflights");
  await page.locator("#liveFlightNumber").pressSequentially("dlh1000000000000");
  // A render may already have drawn the field from the page state, in capitals.
  assert.equal((await page.inputValue("#liveFlightNumber")).toUpperCase(), "DLH100000000");
  await page.locator("#liveAircraft").pressSequentially("a321neo-long");
  assert.equal((await page.inputValue("#liveAircraft")).toUpperCase(), "A321NEO-");
  await page.fill("#liveFlightNumber", "");
  await page.fill("#liveAircraft", "");
  await page.fill("#liveDeparture", "eddf");
  await page.fill("#liveArrival", "eddm");
  const mark = await lastSeq();
  await page.click('#liveFlightSearchForm [type="submit"]');
  await page.waitForFunction(() => /results?$/.test(document.querySelector(".live-search-summary strong")?.textContent ?? "") &&
    document.querySelectorAll(".live-flight-card").length > 0);
  const searches = (await requests(mark)).filter((r) => r.path.endsWith("/live-flights"));
  assert.deepEqual(searches.map((r) => r.query), ["arrival=EDDM&departure=EDDF"]);
  assert.match(await page.textContent(".live-search-summary"), /2 active filters/);
  const cards = await page.$$eval(".live-flight-card .live-callsign", (n) => n.map((e) => e.textContent));
  assert.ok(cards.includes("DLH100"), cards.join(" "));
  await screenshots("liveflights");

  const before = (await airlineState()).bids.length;
  const index = cards.indexOf("DLH100");
  const account = (await coreState()).simbrief_pilot_id;
  await page.click(`[data-action="book-live-flight"][data-index="${index}"]`);
  // With a SimBrief id on the account the page also looks for a plan of that route.
  await waitForStatus(account ? /SimBrief OFP/ : /^DLH100 added to My Flights\.$/);
  assert.equal((await airlineState()).bids.length, before + 1);
  assert.match(await page.textContent(".topbar h1"), /^(My Flights|SimBrief)$/);
});

test("charter: a three-letter departure refuses the picker, a parked aircraft is chosen, a new departure drops it", async () => {
  await openTool("find");
  await page.fill("#charterCallsign", "nrv9001");
  await page.fill("#charterDeparture", "edd");
  await page.click('[data-action="choose-charter-aircraft"]');
  await until(() => harness.consoleErrors.some((e) => e.includes(REFUSAL)));
  assert.equal(await page.$("[data-aircraft-picker]"), null);

  await page.fill("#charterDeparture", "eddf");
  await page.fill("#charterArrival", "eddm");
  await page.click('[data-action="choose-charter-aircraft"]');
  await page.waitForSelector('[data-aircraft-picker] [data-action="select-aircraft"]');
  assert.equal(await page.textContent("#aircraftPickerTitle"), "Select charter aircraft");
  assert.match(await page.textContent("[data-aircraft-picker] .eyebrow"), /^NRV9001 • EDDF → EDDM$/);
  assert.match(await page.textContent(".aircraft-picker-meta"), /^\d+ of \d+ parked fleet aircraft/);
  const option = page.locator('[data-aircraft-picker] [data-action="select-aircraft"]').first();
  const registration = (await option.locator("strong").first().textContent()).trim();
  await option.click();
  await page.waitForFunction(() => !document.querySelector("[data-aircraft-picker]"));
  assert.equal((await page.textContent(".charter-aircraft-choice strong")).trim(), registration);
  assert.equal(await page.isEnabled(".charter-submit"), true);

  await page.fill("#charterDeparture", "eddm");
  await page.waitForFunction(() => document.querySelector(".charter-aircraft-choice strong")?.textContent === "No aircraft selected");
  assert.equal(await page.isEnabled(".charter-submit"), false);
  // The refusal is the only script error of the whole file.
  assert.deepEqual(harness.consoleErrors.filter((e) => !e.includes(REFUSAL)), []);
});
