// A client leaving is written to the server's log, once per client, whether
// it says goodbye on the Socket.IO level or its transport just closes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { DISCONNECT_MESSAGE, Harness, LINE_PATTERN, SERVER_PROCESS, readLogLines, waitFor } from "./support/agent.mjs";

describe("client disconnects in the server log", () => {
  const h = new Harness();
  let server;

  before(async () => {
    server = await h.startServer();
  });
  after(() => h.cleanup());

  async function disconnectLines() {
    return (await readLogLines(server.root)).filter((line) => {
      const m = LINE_PATTERN.exec(line);
      return m && m[3] === SERVER_PROCESS && m[4] === DISCONNECT_MESSAGE;
    });
  }

  // Waits for the count to reach `expected`, then checks it did not go past.
  async function expectDisconnects(expected, what) {
    const lines = await waitFor(
      async () => {
        const found = await disconnectLines();
        return found.length >= expected && found;
      },
      { timeout: 10000, what: `${expected} "${DISCONNECT_MESSAGE}" line(s) after ${what}` },
    );
    assert.equal(lines.length, expected, `"${DISCONNECT_MESSAGE}" lines after ${what}`);
    for (const line of lines) assert.equal(LINE_PATTERN.exec(line)[2], "INFO", line);
  }

  test("each leaving client is logged once, however it leaves", { timeout: 60000 }, async () => {
    const polling = await h.connect(server.url, { transports: ["polling"] });
    const websocket = await h.connect(server.url, { transports: ["websocket"] });
    const dropped = await h.connect(server.url, { transports: ["websocket"] });
    const upgraded = await h.connect(server.url);
    await waitFor(() => upgraded.io.engine.transport.name === "websocket", { what: "the upgrade to WebSocket" });
    assert.deepEqual(await disconnectLines(), [], "nothing is logged while clients stay");

    polling.disconnect();
    await expectDisconnects(1, "a long-polling client's disconnect");
    websocket.disconnect();
    await expectDisconnects(2, "a WebSocket client's disconnect");
    // The transport closes without a Socket.IO disconnect packet.
    dropped.io.engine.close();
    await expectDisconnects(3, "a WebSocket closed under a client");
    upgraded.disconnect();
    await expectDisconnects(4, "an upgraded client's disconnect");
  });
});
