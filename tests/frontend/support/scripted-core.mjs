// A core scripted by the test behind the real bridge script: the page is
// served from the harness's loopback origin, so http-bridge.js installs its
// binding and posts every operation to "/__nvacars/<name>"; those requests are
// answered here, inside the browser's request routing, and recorded.
//
//   const harness = await openBrowser({ pages: { "/shell.html": shellPage } });  // pages.mjs
//   const core = await scriptedCore(page, (name, args) => ({ body: state }));
//   await page.goto(harness.url("shell.html"));
//   ... core.calls: [{ name, args, at, answeredAt, status }] in the order they
//       reached the routing; at and answeredAt are Date.now() when the request
//       arrived and when its answer was handed to the browser
//
// `answer` returns { status = 200, body } or a promise of it; a body that is
// undefined answers with the JSON text "true". Map tiles below
// "/__nvacars/map/tiles/" answer with a one-pixel PNG and are not recorded.
import { ORIGIN } from "./browser.mjs";
import { TILE } from "./pages.mjs";

export async function scriptedCore(page, answer) {
  const calls = [];
  await page.route(`${ORIGIN}/__nvacars/**`, async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    if (path.startsWith("/__nvacars/map/tiles/")) {
      return route.fulfill({ status: 200, contentType: "image/png", body: TILE });
    }
    let args = [];
    try {
      args = JSON.parse(request.postData() || "{}").args || [];
    } catch {
      // a body that is not JSON is recorded without arguments
    }
    const call = { name: path.slice("/__nvacars/".length), args, at: Date.now(), answeredAt: 0, status: 0 };
    calls.push(call);
    const { status = 200, body } = (await answer(call.name, args, call)) || {};
    call.status = status;
    call.answeredAt = Date.now();
    await route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body === undefined ? true : body) })
      .catch(() => {}); // the page may be gone (the stop beacon of a closing page)
  });
  return { calls };
}
