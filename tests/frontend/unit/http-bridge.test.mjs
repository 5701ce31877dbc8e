import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../frontend/dist/http-bridge.js", import.meta.url), "utf8");

// A window for the bridge script: requests go to `answer`, intervals are
// collected and run by hand, and every request is recorded.
function loadBridge({ hostname = "127.0.0.1", answer, existing } = {}) {
  const requests = [];
  const intervals = new Map();
  const listeners = new Map();
  const beacons = [];
  let nextTimer = 1;
  const sandbox = {
    location: { hostname },
    fetch: (path, init) => {
      const request = { path, init, body: JSON.parse(init.body) };
      requests.push(request);
      return Promise.resolve(answer(request)).then(({ status = 200, body }) => ({
        status,
        text: async () => (typeof body === "string" ? body : JSON.stringify(body)),
      }));
    },
    setInterval: (fn) => {
      const id = nextTimer++;
      intervals.set(id, fn);
      return id;
    },
    clearInterval: (id) => intervals.delete(id),
    addEventListener: (name, fn) => listeners.set(name, fn),
    navigator: { sendBeacon: (path, body) => beacons.push({ path, body }) },
  };
  if (existing) sandbox.host = existing;
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  const tick = () => [...intervals.values()].forEach((fn) => fn());
  return { sandbox, requests, intervals, listeners, beacons, tick };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("installs only on a loopback host name and never over a host binding", () => {
  for (const [hostname, installed] of [["127.0.0.1", true], ["localhost", true], ["example.com", false],
    ["127.0.0.1.example.com", false], ["", false]]) {
    const { sandbox } = loadBridge({ hostname, answer: () => ({ body: {} }) });
    assert.equal(Boolean(sandbox.host && sandbox.host.desktop && sandbox.host.desktop.App), installed, hostname);
    assert.equal(Boolean(sandbox.runtime), installed, hostname);
  }
  const binding = { GetState: () => "host" };
  const { sandbox } = loadBridge({ answer: () => ({ body: {} }), existing: { desktop: { App: binding } } });
  assert.equal(sandbox.host.desktop.App, binding);
  assert.equal(sandbox.runtime, undefined);
});

test("operations post their arguments in order and reject with the bridge's error", async () => {
  const { sandbox, requests } = loadBridge({
    answer: ({ path }) => {
      if (path.endsWith("/SearchFlights")) return { status: 502, body: "<html>bad gateway</html>" };
      return { body: { ok: true } };
    },
  });
  const App = sandbox.host.desktop.App;
  await App.Login("pilot@example.com", "secret");
  await App.StartFlight({ id: "7" }, "msfs", "ignored");
  await App.GetVATSIMControllers(51.5, -0.1, "EGLL", "KJFK", "extra");
  await App.SetCloseToTrayEnabled(0);
  await App.RefreshDashboard("stray");
  assert.deepEqual(requests.map((r) => [r.path, r.body.args]), [
    ["/__nvacars/Login", ["pilot@example.com", "secret", false]],
    ["/__nvacars/StartFlight", [{ id: "7" }, "msfs"]],
    ["/__nvacars/GetVATSIMControllers", [51.5, -0.1, "EGLL", "KJFK"]],
    ["/__nvacars/SetCloseToTrayEnabled", [false]],
    ["/__nvacars/RefreshDashboard", []],
  ]);
  assert.equal(requests[0].init.method, "POST");
  assert.equal(requests[0].init.credentials, "same-origin");
  assert.equal(requests[0].init.headers["Content-Type"], "application/json");

  await assert.rejects(App.SearchFlights({}), { message: "TAVIKTracker bridge returned HTTP 502" });
});

test("a refused operation carries the bridge's error text", async () => {
  const { sandbox, requests } = loadBridge({
    answer: () => ({ status: 400, body: { error: "only http/https URLs may be opened" } }),
  });
  await assert.rejects(sandbox.runtime.BrowserOpenURL("file:///etc/passwd"), {
    message: "only http/https URLs may be opened",
  });
  assert.deepEqual(requests.map((r) => [r.path, r.body.args]), [["/__nvacars/OpenExternal", ["file:///etc/passwd"]]]);
});

test("the state poll delivers changes only, and what it gets after an operation resolves", async () => {
  let core = { status: "one" };
  const pending = [];
  const { sandbox, tick } = loadBridge({
    answer: ({ path }) => {
      if (path.endsWith("/GetState")) return { body: core };
      // Operations answer when the test releases them.
      return new Promise((resolve) => pending.push(resolve));
    },
  });
  const delivered = [];
  sandbox.runtime.EventsOn("nvacars:state", (s) => delivered.push(s.status));

  tick();
  await settle();
  tick();
  await settle();
  assert.deepEqual(delivered, ["one"], "an unchanged core delivers once");

  // An operation started earlier answers with an older state after the poll
  // delivered the newer one; the page applies the older answer.
  const operation = sandbox.host.desktop.App.RefreshDashboard();
  core = { status: "two" };
  tick();
  await settle();
  assert.deepEqual(delivered, ["one", "two"]);
  pending.shift()({ body: { status: "one" } });
  await operation;

  tick();
  await settle();
  assert.deepEqual(delivered, ["one", "two", "two"], "the next poll delivers although its text did not change");
  tick();
  await settle();
  assert.deepEqual(delivered, ["one", "two", "two"], "and only that one");
});

test("a poll started before the operation resolved does not count as the next poll", async () => {
  const core = { status: "same" };
  let holdPoll = null;
  const pending = [];
  const { sandbox, tick } = loadBridge({
    answer: ({ path }) => {
      if (path.endsWith("/GetState")) {
        if (holdPoll) return new Promise((resolve) => holdPoll.push(() => resolve({ body: core })));
        return { body: core };
      }
      return new Promise((resolve) => pending.push(resolve));
    },
  });
  const delivered = [];
  sandbox.runtime.EventsOn("nvacars:state", (s) => delivered.push(s.status));
  tick();
  await settle();
  assert.equal(delivered.length, 1);

  const operation = sandbox.host.desktop.App.LoadBids();
  holdPoll = [];
  tick(); // this poll is under way while the operation resolves
  pending.shift()({ body: { status: "older" } });
  await operation;
  holdPoll.shift()();
  await settle();
  assert.equal(delivered.length, 1, "the earlier poll's answer may be older than the operation's");
  holdPoll = null;
  tick();
  await settle();
  assert.equal(delivered.length, 2);
});

test("after an operation the next poll delivers only what the page may not show yet", async () => {
  // operation, its answer, the core's state at the next poll, deliveries after the first.
  const cases = [
    ["RefreshSimulatorStatus", { status: "same" }, { status: "same" }, [],
      "an answer equal to the unchanged core: nothing to deliver"],
    ["RefreshSimulatorStatus", { status: "moved" }, { status: "moved" }, ["moved"],
      "the page may have left the answer aside: the change is delivered"],
    ["RefreshRadio", { status: "older" }, { status: "same" }, ["same"],
      "an answer older than the core: the core's state is delivered again"],
    ["GetLiveMapFlights", { flights: [] }, { status: "same" }, [],
      "a feed is no view state: nothing to deliver"],
    ["GenerateSupportPackage", "/home/pilot/Downloads/support.zip", { status: "same" }, [],
      "a path is no view state: nothing to deliver"],
  ];
  for (const [name, answer, after, expected, why] of cases) {
    let core = { status: "same" };
    const { sandbox, tick } = loadBridge({
      answer: ({ path }) => ({ body: path.endsWith("/GetState") ? core : answer }),
    });
    const delivered = [];
    sandbox.runtime.EventsOn("nvacars:state", (s) => delivered.push(s.status));
    tick();
    await settle();
    await sandbox.host.desktop.App[name]();
    core = after;
    for (let polls = 0; polls < 3; polls++) {
      tick();
      await settle();
    }
    assert.deepEqual(delivered, ["same", ...expected], why);
  }
});

test("subscriptions: one poll per page, only for the state event, and a stop function", async () => {
  const { sandbox, intervals, tick } = loadBridge({ answer: () => ({ body: { status: "x" } }) });
  const other = sandbox.runtime.EventsOn("other:event", () => {});
  assert.equal(intervals.size, 0);
  assert.equal(typeof other, "function");
  assert.equal(sandbox.runtime.EventsOn("nvacars:state", "not a function")(), undefined);
  assert.equal(intervals.size, 0);

  const first = [];
  const second = [];
  sandbox.runtime.EventsOn("nvacars:state", (s) => first.push(s));
  const stop = sandbox.runtime.EventsOn("nvacars:state", (s) => second.push(s));
  assert.equal(intervals.size, 1, "the second subscription replaces the first one's poll");
  tick();
  await settle();
  assert.equal(first.length, 0);
  assert.equal(second.length, 1);
  stop();
  assert.equal(intervals.size, 0);
});

test("a failed poll is dropped and the next one runs", async () => {
  let fail = true;
  const { sandbox, tick } = loadBridge({
    answer: () => (fail ? { status: 500, body: "" } : { body: { status: "back" } }),
  });
  const delivered = [];
  sandbox.runtime.EventsOn("nvacars:state", (s) => delivered.push(s.status));
  tick();
  await settle();
  fail = false;
  tick();
  await settle();
  assert.deepEqual(delivered, ["back"]);
});

test("closing the page sends the stop beacon", () => {
  const { listeners, beacons } = loadBridge({ answer: () => ({ body: true }) });
  listeners.get("beforeunload")();
  assert.deepEqual(beacons, [{ path: "/__nvacars/Shutdown", body: '{"args":[]}' }]);
});
