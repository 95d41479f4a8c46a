#!/usr/bin/env node
// Live-log listeners for the load harness: connects --clients Socket.IO
// clients (WebSocket transport) to the agent's server, plus --senders clients
// that present the log token and emit "logs" events at --rate lines per
// second in total. Prints "ready <connected>" once the listeners are in, and
// after --seconds (or on SIGTERM/SIGINT) one JSON line with what they got.
//
// Uses the Socket.IO client of tests/peer (run `npm ci` there first).
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

const { io } = createRequire(new URL("../../tests/peer/package.json", import.meta.url))("socket.io-client");

const { values } = parseArgs({
  options: {
    url: { type: "string" },
    token: { type: "string" },
    clients: { type: "string", default: "500" },
    senders: { type: "string", default: "2" },
    rate: { type: "string", default: "200" },
    seconds: { type: "string", default: "40" },
  },
});
if (!values.url || !values.token) {
  console.error("usage: node bench/load/sio_clients.mjs --url http://127.0.0.1:PORT --token T [--clients 500] [--senders 2] [--rate 200] [--seconds 40]");
  process.exit(2);
}
const clients = Number(values.clients);
const senders = Number(values.senders);
const rate = Number(values.rate);
const seconds = Number(values.seconds);
const PREFIX = "load-line ";

const options = { forceNew: true, reconnection: false, timeout: 20000, transports: ["websocket"] };
const listeners = [];
let connectErrors = 0;
let disconnects = 0;
const reasons = {}; // disconnect reason -> count
let t0 = Date.now();

function connect(auth) {
  const socket = io(values.url, auth ? { ...options, auth } : options);
  socket.got = 0;
  socket.otherLines = 0;
  return new Promise((resolve) => {
    socket.once("connect", () => resolve(socket));
    socket.once("connect_error", () => {
      connectErrors++;
      resolve(null);
    });
  });
}

// Connect in batches, so the listen backlog is not the thing measured.
for (let i = 0; i < clients; i += 50) {
  const batch = [];
  for (let j = i; j < Math.min(clients, i + 50); j++) batch.push(connect());
  for (const socket of await Promise.all(batch)) {
    if (!socket) continue;
    socket.on("logs", (payload) => {
      if (typeof payload?.message === "string" && payload.message.startsWith(PREFIX)) socket.got++;
      else socket.otherLines++;
    });
    socket.on("disconnect", (reason) => {
      disconnects++;
      const key = `${reason} after ${Math.round((Date.now() - t0) / 1000)} s`;
      reasons[key] = (reasons[key] ?? 0) + 1;
    });
    listeners.push(socket);
  }
}
const senderSockets = (await Promise.all(Array.from({ length: senders }, () => connect({ token: values.token, relay_only: true })))).filter(Boolean);
console.log(`ready ${listeners.length}`);
t0 = Date.now();

// Paced sending: every 10 ms each sender emits its share of the lines due.
let sent = 0;
const started = Date.now();
const ticker = setInterval(() => {
  const due = Math.floor(((Date.now() - started) / 1000) * rate);
  while (sent < due) {
    const sender = senderSockets[sent % senderSockets.length];
    if (!sender) break;
    sender.emit("logs", { message: `${PREFIX}${sent} ${"x".repeat(80)}` });
    sent++;
  }
}, 10);

let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  clearInterval(ticker);
  // Lines still on their way may arrive: report once the count has not
  // moved for 2 s (at most 20 s after the end).
  const total = () => listeners.reduce((a, s) => a + s.got, 0);
  let last = -1;
  let still = 0;
  const waited = Date.now();
  const settle = setInterval(() => {
    const now = total();
    still = now === last ? still + 1 : 0;
    last = now;
    if (still < 4 && Date.now() - waited < 20000) return;
    clearInterval(settle);
    report();
  }, 500);
  const report = () => {
    const counts = listeners.map((s) => s.got);
    const connectedAtEnd = listeners.filter((s) => s.connected).length;
    console.log(
      JSON.stringify({
        listeners: listeners.length,
        connect_errors: connectErrors,
        senders: senderSockets.length,
        connected_at_end: connectedAtEnd,
        disconnects,
        reasons,
        sent,
        settle_ms: Date.now() - waited,
        received: counts.reduce((a, b) => a + b, 0),
        expected: sent * listeners.length,
        min_per_listener: Math.min(...counts),
        max_per_listener: Math.max(...counts),
      }),
    );
    for (const s of [...listeners, ...senderSockets]) s.disconnect();
    setTimeout(() => process.exit(0), 200);
  };
}
setTimeout(finish, seconds * 1000);
process.on("SIGTERM", finish);
process.on("SIGINT", finish);
