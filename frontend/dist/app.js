// Stand-in application script until the full front end lands: it asks the
// core for its state and shows the status sentence.
const app = document.getElementById("app");

function show(text, level) {
  const p = document.createElement("p");
  p.className = "status status-" + level;
  p.textContent = text;
  app.replaceChildren(p);
}

async function refresh() {
  try {
    const state = await window.nvacarsBridge.call("GetState", []);
    show(state.status || "", state.status_level || "info");
  } catch (err) {
    show(String(err && err.message ? err.message : err), "error");
  }
}

refresh();
setInterval(refresh, 750);
