// Tells the benchmark that the page's first script runs (it listens on the
// first free port of the list).
for (const port of [47891, 47892, 47893]) {
  fetch(`http://127.0.0.1:${port}/started`, { method: "POST", body: String(performance.now()), mode: "no-cors" })
    .catch(() => {});
}
