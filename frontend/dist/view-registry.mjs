// Where the views plug into the shell. A view module registers its renderer
// under a view key, and the actions, fields and forms it handles; the shell
// looks them up at every render and every event. Each function is handed the
// page object of the application script (state, ui, callBackend, render and
// the shared helpers), so a view module never imports the application script.

const views = new Map();
const actions = new Map();
const fields = [];
const forms = new Map();
const parts = new Map();

// spec: { render(page) → markup text, enter(page) → optional promise run after
// navigation to the view }.
export function registerView(key, spec) {
  if (!spec || typeof spec.render !== "function") throw new Error(`view ${key} needs a render function`);
  views.set(key, spec);
}

export function viewSpec(key) {
  return views.get(key) || null;
}

// handlers: { "action-name": (page, element, event) → optional promise }.
export function registerActions(handlers) {
  for (const [name, handler] of Object.entries(handlers)) actions.set(name, handler);
}

export function actionHandler(name) {
  return actions.get(name) || null;
}

// A field handler takes input and change events of the elements it matches:
// { match(element) → boolean, input?(page, element, event), change?(page, element, event) }.
export function registerField(handler) {
  fields.push(handler);
}

export function fieldHandlers(element) {
  return fields.filter((handler) => handler.match(element));
}

// handler: (page, form, event) → optional promise, for the form of that id.
export function registerForm(id, handler) {
  forms.set(id, handler);
}

export function formHandler(id) {
  return forms.get(id) || null;
}

// Named pieces outside the views: "aircraftPicker", "prefileDialog",
// "bidRemovalDialog", "cancelFlightDialog" and "radioMiniPlayer" (markup of
// page → text), "openAircraftPicker" (page, flight) → promise,
// "syncRadio" (page, radio record), "mountReplayMap" (page, root),
// "stopReplayTimer" (page),
// "openCharterAircraftPicker" (page), "stopRadio" (page), "keydown" (page,
// event), "startupHealthCheck" (page) → promise, and
// "hydrateWebsiteAircraftBids" (page) → promise of the number of bids it
// matched, run after a bids load.
export function registerPart(name, fn) {
  parts.set(name, fn);
}

export function part(name) {
  return parts.get(name) || null;
}
