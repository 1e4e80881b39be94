// The page's side of the loopback channel to the test that started this
// program (tests/support/loopback_http.h tells the whole of it): the test's
// listener has taken some free port of TEST_PORTS; the page asks each in
// turn, naming itself by its agent socket, until its own test answers, and
// from then on adds that test's token to every request.
//
//   postToTest(path, value)  posts JSON to the test (waits for the channel)
//   askTest(path)            a GET to the test; the fetch's Response
//   testChannel()            a Promise of { base, query }, the search
//                            started on first use
//   testChannel("")          the same for a page without the bridge, which
//                            has no agent socket to name itself by
"use strict";
const TEST_PORTS = { first: 47800, count: 100 };

// The agent socket's path, which lies in the HOME the test gave the
// program; a page without the bridge (a benchmark's baseline) names none.
async function testIdentity() {
  const ipc = window.__TARNWICK_IPC__;
  if (!ipc) return "";
  return (await ipc.invoke("vault_agent_status", {})).socket_path;
}

async function findTestChannel(identity) {
  identity ??= await testIdentity();
  for (;;) {
    for (let port = TEST_PORTS.first; port < TEST_PORTS.first + TEST_PORTS.count; ++port) {
      const base = `http://127.0.0.1:${port}`;
      try {
        // A port held by some other program may never answer.
        const response = await fetch(`${base}/hello`,
          { method: "POST", body: identity, signal: AbortSignal.timeout(1000) });
        const text = response.ok ? await response.text() : "";
        if (text.startsWith("tarnwick-test:")) return { base, query: "?" + text.slice("tarnwick-test:".length) };
      } catch (e) {}
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

let foundChannel = null;
function testChannel(identity) {
  foundChannel ??= findTestChannel(identity);
  return foundChannel;
}

async function postToTest(path, value) {
  const { base, query } = await testChannel();
  return fetch(base + path + query, { method: "POST", body: JSON.stringify(value) }).catch(() => {});
}

async function askTest(path) {
  const { base, query } = await testChannel();
  return fetch(base + path + query);
}
