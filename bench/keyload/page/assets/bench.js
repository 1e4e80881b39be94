// Loads the benchmark's keys with vault_agent_set, round after round, and
// meanwhile calls vault_agent_status over and over, timing each answer as the
// page sees it ([asked at, took], in ms from the start of the load); posts
// each round's times to the benchmark's loopback listener.
"use strict";
const ipc = window.__TARNWICK_IPC__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function oneRound(keys) {
  await ipc.invoke("vault_agent_clear");
  const statusMs = [];
  let loading = true;
  const started = performance.now();
  const loaded = ipc.invoke("vault_agent_set", { keys }).finally(() => { loading = false; });
  const polling = (async () => {
    while (loading) {
      const asked = performance.now();
      await ipc.invoke("vault_agent_status");
      statusMs.push([asked - started, performance.now() - asked]);
      await sleep(2);
    }
  })();
  const results = await loaded;
  const setMs = performance.now() - started;
  await polling;
  const status = await ipc.invoke("vault_agent_status");
  return {
    set_ms: setMs,
    status_ms: statusMs,
    refused: results.filter((r) => r.error !== undefined).length,
    key_count: status.key_count,
  };
}

async function main() {
  const post = postToTest;
  const job = await (await askTest("/job")).json();
  for (let round = 0; round < job.rounds; ++round) {
    try {
      await post("/round", await oneRound(job.keys));
    } catch (err) {
      await post("/round", { error: String(err) });
    }
  }
  await post("/done", {});
}

main();
