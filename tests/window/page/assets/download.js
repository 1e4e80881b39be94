// A download from the page: each press of the "d" key exports a small CSV
// file through a blob link with a download name, as the front end exports
// vault backups. The text names the press so the test can tell the files
// apart.
"use strict";
let presses = 0;
document.addEventListener("keydown", (event) => {
  if (event.key !== "d") return;
  presses += 1;
  const text = `名稱,密碼\nexample,hunter2\npress,${presses}\n`;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
  link.download = "vault-export.csv";
  document.body.appendChild(link);
  link.click();
  link.remove();
});
