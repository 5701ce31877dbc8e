// Stand-in bridge script until the full front end lands: one POST per
// operation call, with the arguments in order.
(function () {
  async function call(name, args) {
    const response = await fetch("/__nvacars/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ args: args || [] }),
    });
    const body = await response.json();
    if (!response.ok) throw new Error(body && body.error ? body.error : "bridge request failed");
    return body;
  }
  window.nvacarsBridge = { call };
})();
