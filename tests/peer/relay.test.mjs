// The relay under a burst of log lines: a listener that keeps up gets every
// line, whatever the burst's size, while a listener that stops reading keeps
// only the newest lines, bounded by bytes, so it cannot make the server grow
// without end.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { Harness, isServerLine, waitFor } from "./support/agent.mjs";

const LINE_BYTES = 1000;
const QUEUE_BYTES = 4 << 20; // the server's bound per client
const BURST = 3000; // 3 MB: below the bound alone, above it twice over

const line = (phase, n) => `${phase}-${String(n).padStart(5, "0")}-${"x".repeat(LINE_BYTES)}`;

// A bare Engine.IO long-polling client that connects and then reads only
// when told to.
async function stalledPoller(url) {
  const base = `${url}/socket.io/?EIO=4&transport=polling`;
  const open = await (await fetch(base)).text();
  const { sid } = JSON.parse(open.slice(1));
  const at = `${base}&sid=${sid}`;
  const posted = await fetch(at, { method: "POST", body: "40" });
  assert.equal(posted.status, 200);
  const connect = await (await fetch(at)).text();
  assert.match(connect, /^40\{"sid"/);
  return { poll: async () => (await fetch(at)).text() };
}

describe("relay under a burst", () => {
  const h = new Harness();
  after(() => h.cleanup());

  test("a listener that keeps up gets every line; one that stops reading keeps the newest", { timeout: 120000 }, async () => {
    const server = await h.startServer();
    const stalled = await stalledPoller(server.url);
    const listener = await h.connect(server.url, { transports: ["websocket"] });
    const got = [];
    listener.on("logs", (payload) => {
      if (!isServerLine(payload?.message)) got.push(payload.message);
    });
    const sender = await h.connect(server.url, { transports: ["websocket"], auth: { token: server.token } });

    for (const phase of ["a", "b"]) {
      const before = got.length;
      for (let n = 0; n < BURST; n++) sender.emit("logs", { message: line(phase, n) });
      await waitFor(() => got.length >= before + BURST, { timeout: 60000, what: `burst ${phase} at the listener` });
    }
    assert.equal(got.length, 2 * BURST);
    assert.deepEqual(got, [...Array(BURST).keys()].map((n) => line("a", n)).concat([...Array(BURST).keys()].map((n) => line("b", n))));

    const body = await stalled.poll();
    const packets = body.split("\x1e");
    const queued = packets.reduce((sum, p) => sum + p.length, 0);
    const lines = packets
      .filter((p) => p.startsWith("42"))
      .map((p) => JSON.parse(p.slice(2))[1].message)
      .filter((m) => !isServerLine(m));
    assert.ok(queued <= QUEUE_BYTES, `the stalled client had ${queued} bytes queued`);
    assert.ok(lines.length < 2 * BURST, "the stalled client's oldest lines were dropped");
    assert.equal(lines.at(-1), line("b", BURST - 1), "the newest line is kept");
    assert.ok(!lines.includes(line("a", 0)), "the oldest line is gone");
    // What is kept is the newest run, in order.
    const first = got.indexOf(lines[0]);
    assert.deepEqual(lines, got.slice(first));
  });
});
