// A worker process forwards its log lines through the server to a browser:
// lines logged while the server is not up yet wait in the worker and arrive,
// all of them and in order, once it is.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { Harness, Inbox, LINE_PATTERN, freePort, randomToken, readLogLines, waitFor } from "./support/agent.mjs";

const LINES = 50;

describe("log lines forwarded by a worker process", () => {
  const h = new Harness();
  after(() => h.cleanup());

  test("lines logged before the server started reach a listening browser in order", { timeout: 90000 }, async () => {
    const port = await freePort();
    const token = randomToken();
    const emitter = await h.startEmitter({ port, token, lines: LINES, prefix: "relay", name: "Emitter" });

    // The worker has logged every line before there is a server to take them.
    const logged = await waitFor(
      async () => {
        const lines = (await readLogLines(emitter.root)).filter((l) => / \[Emitter\]: relay \d+$/.test(l));
        return lines.length === LINES && lines;
      },
      { timeout: 15000, what: `the worker to log ${LINES} lines` },
    );
    assert.ok(emitter.running, `the worker gave up before the server started\n${emitter.describe()}`);

    const server = await h.startServer({ port, token });
    const browser = await h.connect(server.url); // no token: a browser only listens
    const inbox = new Inbox(browser, ["logs"]);
    const fromEmitter = () => inbox.of("logs").filter((args) => / \[Emitter\]: /.test(args[0]?.message));

    // The worker retries every 5 s.
    await waitFor(() => fromEmitter().length >= LINES, {
      timeout: 40000,
      interval: 100,
      what: `${LINES} forwarded lines (got ${fromEmitter().length})`,
    });
    const received = fromEmitter();
    for (const args of received) {
      assert.equal(args.length, 1);
      assert.deepEqual(Object.keys(args[0]), ["message"]);
      const m = LINE_PATTERN.exec(args[0].message);
      assert.ok(m, `line format: ${args[0].message}`);
      assert.equal(m[2], "INFO");
    }
    // The very lines of the worker's log file, timestamps included, in order.
    assert.deepEqual(
      received.map((args) => args[0].message),
      logged,
    );

    const { code, signal } = await emitter.exit(30000);
    assert.equal(signal, null, `the worker was killed\n${emitter.describe()}`);
    assert.equal(code, 0, `the worker's exit status\n${emitter.describe()}`);
  });
});
