// Added by the test's development server to the stand-in page of web/: waits
// for the page's own bridge call to be answered, reports what the page shows
// and what a framework command answers, then tries to leave for another
// origin and reports where it ended up.
const PENDING = "pending";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const post = (path, value) => fetch(path, { method: "POST", body: JSON.stringify(value) });

async function run() {
  const state = document.getElementById("agent-state");
  for (let i = 0; i < 200 && state.dataset.state === PENDING; i++) await sleep(50);
  const out = {
    origin: location.origin,
    state: state.dataset.state,
    socketPath: document.getElementById("socket-path").textContent,
    error: document.getElementById("agent-error").textContent,
  };
  out.version = await window.__TARNWICK_IPC__.invoke("plugin:app|version", {}).then(
    (ok) => ({ ok }), (err) => ({ err }));
  await post("/report", out);
  // Another origin: same server, other host name.
  location.href = `http://127.0.0.1:${location.port}/elsewhere.html`;
  await sleep(1500);
  await post("/stayed", { href: location.href });
}

run().catch((e) => post("/report", { failed: String(e) }));
