// The bundle's weight as a browser on a slow link pays it: every script,
// style sheet and preloaded chunk that index.html names (the first load),
// gzipped, and the chunks loaded later on demand. Usage: node scripts/size.mjs [dist]
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2] || path.join(path.dirname(new URL(import.meta.url).pathname), "..", "dist");
const html = readFileSync(path.join(dist, "index.html"), "utf8");
const first = new Set([...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]));
const gz = (file) => gzipSync(readFileSync(path.join(dist, file)), { level: 9 }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

let firstTotal = gz("index.html");
for (const f of first) firstTotal += gz(f);
const later = readdirSync(path.join(dist, "assets"))
  .map((f) => `assets/${f}`)
  .filter((f) => /\.(js|css)$/.test(f) && !first.has(f));
const laterTotal = later.reduce((sum, f) => sum + gz(f), 0);
console.log(`first load: ${kb(firstTotal)} gzipped (index.html and ${first.size} files)`);
console.log(`on demand: ${kb(laterTotal)} gzipped in ${later.length} chunks`);
