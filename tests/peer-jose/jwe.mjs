// The telemetry tokens as jose (a JWE implementation we did not write) seals
// and opens them: the key is the "oct" JWK whose "k" is the SHA-256 digest of
// the password, the header {"alg":"dir","enc":"A256GCM","zip":"DEF"}.
//
//   node jwe.mjs seal PASSWORD PAYLOAD   prints the compact token
//   node jwe.mjs open PASSWORD TOKEN     prints the payload text as opened
//
// Also imported by the sealing benchmark for seal().
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { CompactEncrypt, compactDecrypt, importJWK } from 'jose';

export async function keyFor(password) {
  const k = createHash('sha256').update(password, 'utf8').digest('base64url');
  return importJWK({ kty: 'oct', k }, 'dir');
}

export async function seal(payloadBytes, key) {
  return new CompactEncrypt(payloadBytes)
    .setProtectedHeader({ alg: 'dir', enc: 'A256GCM', zip: 'DEF' })
    .encrypt(key);
}

export async function open(token, key) {
  const { plaintext } = await compactDecrypt(token, key);
  return plaintext;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, password, text] = process.argv.slice(2);
  if (!['seal', 'open'].includes(command) || password === undefined || text === undefined) {
    process.stderr.write('usage: jwe.mjs seal|open PASSWORD PAYLOAD|TOKEN\n');
    process.exit(2);
  }
  try {
    const key = await keyFor(password);
    const out = command === 'seal'
      ? Buffer.from(await seal(new TextEncoder().encode(text), key))
      : Buffer.from(await open(text, key));
    process.stdout.write(out);
  } catch (err) {
    process.stderr.write(`jose: ${err.message}\n`);
    process.exit(1);
  }
}
