// Engine.IO handshakes the server refuses, over plain HTTP and as WebSocket
// upgrade requests: 400 with the error code and message Engine.IO clients
// understand.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { Harness } from "./support/agent.mjs";

const UNKNOWN_TRANSPORT = { code: 0, message: "Transport unknown" };
const UNKNOWN_SID = { code: 1, message: "Session ID unknown" };
const BAD_VERSION = { code: 5, message: "Unsupported protocol version" };

// A WebSocket upgrade request; resolves with the answer when it is not a 101.
function upgradeRequest(url) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": randomBytes(16).toString("base64"),
      },
      timeout: 10000,
    });
    request.on("upgrade", (response, socket) => {
      socket.destroy();
      reject(new Error(`${url} was upgraded to WebSocket`));
    });
    request.on("response", (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode, body }));
    });
    request.on("timeout", () => request.destroy(new Error(`no answer to the upgrade request ${url}`)));
    request.on("error", reject);
    request.end();
  });
}

describe("refused Engine.IO handshakes", () => {
  const h = new Harness();
  let base;

  before(async () => {
    const server = await h.startServer();
    base = `${server.url}/socket.io/`;
  });
  after(() => h.cleanup());

  async function expectRefusal(query, expected, init = {}) {
    const response = await fetch(`${base}?${query}`, { signal: AbortSignal.timeout(10000), ...init });
    assert.equal(response.status, 400, `status for ${init.method ?? "GET"} ?${query}`);
    assert.match(response.headers.get("content-type") ?? "", /^application\/json\b/);
    assert.deepEqual(await response.json(), expected, `answer to ${init.method ?? "GET"} ?${query}`);
  }

  test("polling requests", { timeout: 30000 }, async (t) => {
    await t.test("an unknown transport", async () => {
      await expectRefusal("EIO=4&transport=carrier-pigeon", UNKNOWN_TRANSPORT);
      await expectRefusal("EIO=4", UNKNOWN_TRANSPORT);
    });

    await t.test("a session ID the server never gave out", async () => {
      await expectRefusal("EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAAAAAA", UNKNOWN_SID);
      await expectRefusal("EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAAAAAA", UNKNOWN_SID, {
        method: "POST",
        body: "40",
      });
    });

    await t.test("the session ID of a closed session", async () => {
      const open = await fetch(`${base}?EIO=4&transport=polling`, { signal: AbortSignal.timeout(10000) });
      assert.equal(open.status, 200);
      const text = await open.text();
      assert.equal(text[0], "0", `open packet: ${text}`);
      const { sid } = JSON.parse(text.slice(1));
      assert.equal(typeof sid, "string");
      const close = await fetch(`${base}?EIO=4&transport=polling&sid=${sid}`, {
        method: "POST",
        body: "1",
        signal: AbortSignal.timeout(10000),
      });
      assert.equal(close.status, 200);
      await close.text();
      await expectRefusal(`EIO=4&transport=polling&sid=${sid}`, UNKNOWN_SID);
    });

    await t.test("Engine.IO protocol 3", async () => {
      await expectRefusal("EIO=3&transport=polling", BAD_VERSION);
      await expectRefusal("transport=polling", BAD_VERSION);
    });
  });

  test("WebSocket upgrade requests", { timeout: 30000 }, async (t) => {
    const cases = [
      ["an unknown transport", "EIO=4&transport=carrier-pigeon", UNKNOWN_TRANSPORT],
      ["a session ID the server never gave out", "EIO=4&transport=websocket&sid=AAAAAAAAAAAAAAAAAAAA", UNKNOWN_SID],
      ["Engine.IO protocol 3", "EIO=3&transport=websocket", BAD_VERSION],
    ];
    for (const [name, query, expected] of cases) {
      await t.test(name, async () => {
        const answer = await upgradeRequest(`${base}?${query}`);
        assert.equal(answer.status, 400, `status for ?${query}`);
        assert.match(answer.body, new RegExp(expected.message), `answer to ?${query}`);
      });
    }
  });
});
