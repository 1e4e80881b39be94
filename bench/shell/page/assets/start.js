// Tells the benchmark that the page's first script runs.
fetch("http://127.0.0.1:47821/started", { method: "POST", body: String(performance.now()), mode: "no-cors" })
  .catch(() => {});
