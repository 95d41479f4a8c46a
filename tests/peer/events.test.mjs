// The server's events as real Socket.IO clients see them, over long-polling,
// polling upgraded to WebSocket, and WebSocket alone: "logs" is relayed to
// everyone only from a client holding the log token, "test" from anyone.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Harness, Inbox, connected, isServerLine, within } from "./support/agent.mjs";

// The "logs" events of an inbox that did not come from the server's own logger.
const foreignLogs = (inbox) => inbox.of("logs").filter((args) => !isServerLine(args[0]?.message));
const isForeignLog = (r) => r.event === "logs" && !isServerLine(r.args[0]?.message);

describe("events relayed between clients", () => {
  const h = new Harness();
  let server;

  before(async () => {
    server = await h.startServer();
  });
  after(() => h.cleanup());

  // Four clients, one per way of being connected; the sender holds the
  // token unless `trusted` is false.
  async function clients({ trusted = true } = {}) {
    const upgraded = h.client(server.url);
    const engine = upgraded.io.engine;
    assert.equal(engine.transport.name, "polling", "a default client starts on long-polling");
    const upgrade = new Promise((resolve) => engine.once("upgrade", resolve));
    await connected(upgraded, "upgrading client");
    const polling = await h.connect(server.url, { transports: ["polling"] });
    const websocket = await h.connect(server.url, { transports: ["websocket"] });
    const sender = await h.connect(server.url, {
      transports: ["websocket"],
      auth: trusted ? { token: server.token } : undefined,
    });
    await within(upgrade, 10000, "the default client's upgrade to WebSocket");
    assert.equal(engine.transport.name, "websocket");
    assert.equal(polling.io.engine.transport.name, "polling");
    assert.equal(websocket.io.engine.transport.name, "websocket");
    const all = { upgraded, polling, websocket, sender };
    const inboxes = Object.fromEntries(
      Object.entries(all).map(([name, socket]) => [name, new Inbox(socket, ["logs", "test"])]),
    );
    return { ...all, inboxes };
  }

  test("a log line from a client holding the token reaches every client, sender included", { timeout: 30000 }, async () => {
    const { sender, inboxes } = await clients();
    sender.emit("logs", { message: "x" });
    for (const [name, inbox] of Object.entries(inboxes)) {
      const record = await inbox.next(isForeignLog, { what: `the log line at the ${name} client` });
      assert.deepEqual(record.args, [{ message: "x" }], `payload at the ${name} client`);
    }
  });

  test("log lines from clients without the right token reach nobody", { timeout: 30000 }, async () => {
    const listeners = await clients({ trusted: false });
    const others = {
      "wrong token over polling": await h.connect(server.url, {
        transports: ["polling"],
        auth: { token: "0".repeat(server.token.length) },
      }),
      "token in the query": await h.connect(server.url, {
        transports: ["websocket"],
        query: { token: server.token },
      }),
    };
    const forgers = { "no auth": listeners.sender, ...others };
    const inboxes = { ...listeners.inboxes };
    for (const [name, socket] of Object.entries(others)) inboxes[name] = new Inbox(socket, ["logs", "test"]);

    // Each forger's "test" is relayed after its "logs" would have been, so
    // once every marker has arrived a relayed forgery would be there too.
    for (const [name, socket] of Object.entries(forgers)) {
      socket.emit("logs", { message: `forged by ${name}` });
      socket.emit("test", { marker: name });
    }
    for (const [client, inbox] of Object.entries(inboxes)) {
      for (const name of Object.keys(forgers))
        await inbox.next((r) => r.event === "test" && r.args[0]?.marker === name, {
          what: `the marker of "${name}" at the ${client} client`,
        });
      assert.deepEqual(foreignLogs(inbox), [], `log lines that reached the ${client} client`);
    }
  });

  test('"test" reaches every client with its arguments intact, sender included, and is acknowledged', { timeout: 30000 }, async () => {
    const { polling, inboxes } = await clients();
    const payload = { text: "проверка ✓", n: 42.5, nested: { list: [1, null, true, "x"], empty: {} } };
    const answer = await polling.timeout(10000).emitWithAck("test", payload, "second");
    assert.equal(answer, undefined);
    for (const [name, inbox] of Object.entries(inboxes)) {
      const record = await inbox.next((r) => r.event === "test", { what: `"test" at the ${name} client` });
      assert.deepEqual(record.args, [payload, "second"], `arguments at the ${name} client`);
    }
  });
});
