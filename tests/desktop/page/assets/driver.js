// Drives the program's native commands for the desktop window tests: asks the
// test's loopback listener (assets/test-server.js finds it) for the next command, calls it through the bridge
// (without waiting for the answer before the next command), and posts the
// answer back; every vault event that reaches the page, through
// the framework's listener or as a DOM event, is posted too.
"use strict";
const ipc = window.__TARNWICK_IPC__;
const EVENTS = ["vault-system-lock", "vault-agent-used"];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const RELOADED = "tarnwick.test.reloaded";

// A message posted straight to the native handler, as a hostile script
// could: `parts` is a list of [text, times], so a test can send megabytes of
// nesting in a few bytes.
async function postRaw({ parts }) {
  const message = parts.map(([text, times]) => text.repeat(times)).join("");
  let reply;
  try {
    await window.webkit.messageHandlers.tarnwick.postMessage(message);
    throw "no answer";
  } catch (e) {
    if (!e || typeof e.message !== "string") throw e;
    reply = e.message;
  }
  if (reply[0] === "1") return JSON.parse(reply.slice(1));
  throw JSON.parse(reply.slice(1));
}

// Calls one command `times` times at once, as a page script could; answers
// what each call got, in the order the answers came.
async function repeat({ command, args, times }) {
  const answers = [];
  const calls = [];
  for (let i = 0; i < times; ++i) {
    calls.push(ipc.invoke(command, args).then((ok) => answers.push({ i, ok }), (err) => answers.push({ i, err })));
  }
  await Promise.all(calls);
  return answers;
}

// The soak: each call is checked here as the front end would use its answer,
// so that only a summary travels back. `kinds` are [command, args, check]
// taken in turn; the first few failures are kept.
function soakKinds(key) {
  const keyed = (answer) => Array.isArray(answer) && answer.length === 1 && answer[0].id === key.id &&
    typeof answer[0].fingerprint === "string";
  return {
    status: ["vault_agent_status", {}, (r) => r.ok && r.ok.running === true && typeof r.ok.key_count === "number"],
    set: ["vault_agent_set", { keys: [key] }, (r) => keyed(r.ok)],
    version: ["plugin:app|version", {}, (r) => typeof r.ok === "string" && r.ok.length > 0],
    maximized: ["win_is_maximized", {}, (r) => typeof r.ok === "boolean"],
    unknown: ["no_such_command", {}, (r) => r.err === "Command no_such_command not found"],
  };
}

function soakTally(times) {
  return { calls: times, failures: 0, first: [], outOfOrder: 0 };
}

function soakCheck(tally, i, kind, answer) {
  if (kind[2](answer)) return;
  tally.failures++;
  if (tally.first.length < 5) tally.first.push({ i, cmd: kind[0], answer });
}

const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));

// `times` calls, each awaited before the next: four statuses, a load of the
// one key, the version, over and over.
async function awaitedCalls({ times, key }) {
  const kinds = soakKinds(key);
  const cycle = [kinds.status, kinds.status, kinds.status, kinds.status, kinds.set, kinds.version];
  const tally = soakTally(times);
  for (let i = 0; i < times; ++i) {
    const kind = cycle[i % cycle.length];
    soakCheck(tally, i, kind, await settle(ipc.invoke(kind[0], kind[1])));
  }
  return tally;
}

// `times` calls sent at once, window commands and an unknown name among
// them; each must settle after every call made before it.
async function burstCalls({ times, key }) {
  const kinds = soakKinds(key);
  const cycle = [kinds.status, kinds.set, kinds.maximized, kinds.unknown, kinds.version];
  const tally = soakTally(times);
  let next = 0;
  const calls = [];
  for (let i = 0; i < times; ++i) {
    const kind = cycle[i % cycle.length];
    calls.push(settle(ipc.invoke(kind[0], kind[1])).then((answer) => {
      if (i !== next && tally.outOfOrder++ === 0) tally.firstOutOfOrder = { expected: next, got: i };
      next = i + 1;
      soakCheck(tally, i, kind, answer);
    }));
  }
  await Promise.all(calls);
  return tally;
}

// Leaves answers waiting and then lets the page go: a slow load first, then
// `times` statuses whose answers wait behind it, then `then`: "reload" (the
// next page checks the bridge and reports "page-back"), "close" (the window)
// or nothing.
function pendingThen({ slow, key, times, then }) {
  ipc.invoke("vault_agent_set", slow).catch(() => {});
  for (let i = 0; i < times; ++i) ipc.invoke("vault_agent_status", {}).catch(() => {});
  if (then === "reload") {
    sessionStorage.setItem(RELOADED, JSON.stringify({ slowId: slow.keys[0].id, key }));
    location.reload();
  }
  if (then === "close") ipc.invoke("win_close", {}).catch(() => {});
  return times;
}

// The page after pendingThen's reload: once the slow load has ended (its
// answer went to the page before), a burst still settles in order.
async function afterReload(post, { slowId, key }) {
  let status = null;
  for (let tries = 0; tries < 1200; ++tries) {
    status = await settle(ipc.invoke("vault_agent_status", {}));
    if (status.ok && status.ok.keys.some((k) => k.id === slowId)) break;
    await sleep(100);
  }
  const tally = await burstCalls({ times: 2000, key });
  await post("/event", { via: "page", event: "page-back", payload: { status, tally } });
}

async function main() {
  const post = postToTest;
  for (const name of EVENTS) {
    const handler = ipc.transformCallback((e) => post("/event", { via: "listen", event: e.event, payload: e.payload }));
    await ipc.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler });
    window.addEventListener(name, (e) => post("/event", { via: "dom", event: name, payload: e.detail }));
  }
  const reloaded = sessionStorage.getItem(RELOADED);
  if (reloaded) {
    sessionStorage.removeItem(RELOADED);
    afterReload(post, JSON.parse(reloaded));
  }
  await post("/ready", { title: document.title });
  let settled = 0;  // the order in which the page got its answers
  for (;;) {
    let command;
    try {
      command = await (await askTest("/next")).json();
    } catch (e) {
      await sleep(50);
      continue;
    }
    if (command.seq < 0) continue;  // the listener's idle answer
    // Not awaited: the next command goes out while this one is under way, as
    // a page calls the status while its keys load. "raw" posts a message of
    // the test's own making, bypassing the page-side wrapper.
    const local = { raw: postRaw, repeat, awaitedCalls, burstCalls, pendingThen };
    const answer = local[command.cmd] ? local[command.cmd](command.args) : ipc.invoke(command.cmd, command.args);
    Promise.resolve(answer).then(
      (ok) => post("/result", { seq: command.seq, n: settled++, ok }),
      (err) => post("/result", { seq: command.seq, n: settled++, err }));
  }
}

main();
