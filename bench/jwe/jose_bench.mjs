// Sealing rate of jose (Node.js) for the same payloads as the agent's
// benchmark, for comparison on the same machine in the same run.
//   node jose_bench.mjs PEER_JOSE_DIR SECONDS PAYLOAD_FILE...
// Prints one JSON line per payload: {"file", "bytes_in", "tokens", "seconds",
// "tokens_per_s", "bytes_out"}.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [peerDir, secondsText, ...files] = process.argv.slice(2);
const { keyFor, seal } = await import(pathToFileURL(join(peerDir, 'jwe.mjs')).href);
const seconds = Number(secondsText);
// The key is derived once, outside the timing: jose gets its best case.
const key = await keyFor('bench-password');

for (const file of files) {
  const payload = new TextEncoder().encode(readFileSync(file, 'utf8').replace(/\n$/, ''));
  for (let i = 0; i < 200; ++i) await seal(payload, key);  // warm-up
  let tokens = 0;
  let bytesOut = 0;
  const start = process.hrtime.bigint();
  const limit = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < limit) {
    for (let i = 0; i < 100; ++i) bytesOut = (await seal(payload, key)).length;
    tokens += 100;
    now = process.hrtime.bigint();
  }
  const elapsed = Number(now - start) / 1e9;
  console.log(JSON.stringify({ file, bytes_in: payload.length, tokens, seconds: elapsed,
                               tokens_per_s: tokens / elapsed, bytes_out: bytesOut }));
}
