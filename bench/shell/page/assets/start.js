// Tells the benchmark when the page's first script ran. The bare window has
// no bridge, so this page names no agent socket: both kinds of window find
// the benchmark's listener the same way.
postToTest("/started", performance.now());
