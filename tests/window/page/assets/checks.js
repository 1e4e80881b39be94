// Runs the page-side checks of the window tests and posts the results to the
// test's loopback listener (assets/test-server.js finds it).
"use strict";
window.firstScriptAt = performance.now();
const ipc = window.__TARNWICK_IPC__;
const call = (cmd, args) => ipc.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI });
});

async function sha256Base64(text) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return btoa(String.fromCharCode(...new Uint8Array(digest)));
}

async function fetched(path) {
  const response = await fetch(path);
  return {
    status: response.status,
    type: response.headers.get("content-type"),
    csp: response.headers.get("content-security-policy"),
    body: await response.text(),
  };
}

function loadScript(src) {
  return new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = () => resolve(true);
    s.onerror = () => resolve(false);
    document.head.appendChild(s);
  });
}

function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
    img.onerror = () => resolve({ loaded: false, width: 0 });
    img.src = src;
    document.body.appendChild(img);
  });
}

async function run() {
  const out = { bridge: typeof ipc };
  // Policy and serving.
  const start = await fetched("./index.html");
  out.startCsp = start.csp;
  out.startType = start.type;
  const script = await fetched("./assets/checks.js");
  out.scriptCsp = script.csp;
  out.scriptType = script.type;
  out.scriptHash = `'sha256-${await sha256Base64(script.body)}'`;
  const style = await fetched("./assets/page.css");
  out.styleCsp = style.csp;
  out.styleType = style.type;
  const stray = await fetched("./no/such/page");
  out.strayIsStart = stray.body === start.body;
  out.strayCsp = stray.csp;
  const bare = await fetched("/");
  out.bareIsStart = bare.body === start.body;

  window.inlineRan = false;
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.body.appendChild(inline);
  out.externalLoaded = await loadScript("./assets/late.js");
  out.externalRan = window.externalRan === true;
  out.inlineRan = window.inlineRan;
  out.inlineStyleColor = getComputedStyle(document.getElementById("styled")).color;
  out.stylesheetColor = getComputedStyle(document.querySelector("h1")).color;
  out.dataImage = await loadImage(document.getElementById("data-image").src);
  out.foreignImage = await loadImage(`${(await testChannel()).base}/foreign.png`);
  await sleep(100);
  out.violations = violations;

  // Framework commands the page may and may not call.
  out.admitted = {};
  for (const key of ["plugin:window|is_maximized", "plugin:app|version", "plugin:app|name"]) {
    out.admitted[key] = await call(key, {});
  }
  out.refused = {};
  for (const key of ["plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                     "plugin:window|toggle_maximize", "plugin:dialog|message", "plugin:app|exit",
                     "plugin:webview|create_webview_window"]) {
    out.refused[key] = await call(key, {});
  }
  out.unknown = await call("no_such_command", {});

  // Events: a listener hears an emit until it unlistens.
  const heard = [];
  const handler = ipc.transformCallback((event) => heard.push(event));
  const listen = await call("plugin:event|listen", { event: "vault-system-lock", target: { kind: "Any" }, handler });
  out.listen = listen;
  await call("plugin:event|emit", { event: "vault-system-lock", payload: { reason: "screen-lock" } });
  for (let i = 0; i < 100 && heard.length < 1; i++) await sleep(10);
  out.unlisten = await call("plugin:event|unlisten", { event: "vault-system-lock", eventId: listen.ok });
  await call("plugin:event|emit", { event: "vault-system-lock", payload: { reason: "tray" } });
  await sleep(300);
  out.heard = heard;

  document.getElementById("log").textContent = JSON.stringify(out, null, 2);
  postToTest("/report", out);
}

// How many times this page started before, kept in the persistent storage.
const runs = Number(localStorage.getItem("tarnwick.test.runs") || "0");
localStorage.setItem("tarnwick.test.runs", String(runs + 1));
postToTest("/started", { at: window.firstScriptAt, runs });
run().catch((e) => postToTest("/report", { failed: String(e) }));
