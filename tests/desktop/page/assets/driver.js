// Drives the program's native commands for the desktop window tests: asks the
// test's loopback listener (assets/test-server.js finds it) for the next command, calls it through the bridge
// (without waiting for the answer before the next command), and posts the
// answer back; every vault event that reaches the page, through
// the framework's listener or as a DOM event, is posted too.
"use strict";
const ipc = window.__TARNWICK_IPC__;
const EVENTS = ["vault-system-lock", "vault-agent-used"];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A message posted straight to the native handler, as a hostile script
// could: `parts` is a list of [text, times], so a test can send megabytes of
// nesting in a few bytes.
async function postRaw({ parts }) {
  const message = parts.map(([text, times]) => text.repeat(times)).join("");
  const reply = await window.webkit.messageHandlers.tarnwick.postMessage(message);
  if (reply[0] === "1") return JSON.parse(reply.slice(1));
  throw reply.slice(1);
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

async function main() {
  const post = postToTest;
  for (const name of EVENTS) {
    const handler = ipc.transformCallback((e) => post("/event", { via: "listen", event: e.event, payload: e.payload }));
    await ipc.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler });
    window.addEventListener(name, (e) => post("/event", { via: "dom", event: name, payload: e.detail }));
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
    const local = { raw: postRaw, repeat };
    const answer = local[command.cmd] ? local[command.cmd](command.args) : ipc.invoke(command.cmd, command.args);
    Promise.resolve(answer).then(
      (ok) => post("/result", { seq: command.seq, n: settled++, ok }),
      (err) => post("/result", { seq: command.seq, n: settled++, err }));
  }
}

main();
