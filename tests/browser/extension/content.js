// On the test page: fetch the cases, have the extension send each request as
// it is, one after the other, and post every outcome back to the page's server.
(async () => {
  const cases = await (await fetch("/cases.json")).json();
  for (const c of cases) {
    const text = ["QAVQueue Parameter File", c.url, ...c.lines].join("%0D%0A");
    const outcome = await chrome.runtime.sendMessage({ text });
    await fetch("/result", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: c.name, ...outcome }),
    });
  }
  await fetch("/done", { method: "POST", body: "{}" });
})();
