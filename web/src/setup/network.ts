// Checks of what the agent stores unchecked: subnetworks (it expands only
// IPv4 networks, and never scans one larger than a /16) and single addresses.
import { t } from "../i18n";

export const LARGEST_PREFIX = 16;

// An IPv4 address of four decimal numbers 0–255 without leading zeros, as a
// 32-bit number, or null.
export function parseIPv4(text: string): number | null {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  let value = 0;
  for (const p of parts) {
    if (!/^(0|[1-9]\d{0,2})$/.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    value = value * 256 + n;
  }
  return value;
}

export function formatIPv4(value: number): string {
  return [24, 16, 8, 0].map((s) => Math.floor(value / 2 ** s) % 256).join(".");
}

export type NetworkCheck =
  | { ok: true; text: string; first: number; count: number }
  | { ok: false; error: string };

// A subnetwork as the operator typed it: "a.b.c.d/n" (n 16–32, host bits
// zero) or one address. Host bits are refused rather than cleared, naming
// the network meant, so that what is stored is what the operator saw.
export function checkNetwork(input: string): NetworkCheck {
  const text = input.trim();
  if (!text) return { ok: false, error: t("setup.subnetIpRequired") };
  const m = /^([^/\s]+)(?:\/(\d{1,2}))?$/.exec(text);
  const address = m ? parseIPv4(m[1]) : null;
  if (!m || address === null) return { ok: false, error: t("setup.subnetIpNotIpv4") };
  if (m[2] === undefined) return { ok: true, text, first: address, count: 1 };
  if (!/^(0|[1-9]\d?)$/.test(m[2])) return { ok: false, error: t("setup.subnetIpNotIpv4") };
  const prefix = Number(m[2]);
  if (prefix > 32) return { ok: false, error: t("setup.subnetIpNotIpv4") };
  const count = 2 ** (32 - prefix);
  if (prefix < LARGEST_PREFIX)
    return { ok: false, error: t("setup.subnetIpTooLarge", { prefix, count: count.toLocaleString("ru-RU") }) };
  const network = address - (address % count);
  if (network !== address)
    return { ok: false, error: t("setup.subnetIpHostBits", { network: `${formatIPv4(network)}/${prefix}` }) };
  return { ok: true, text, first: network, count };
}

// How many addresses a stored entry covers, or null when the agent cannot
// expand it.
export function addressCount(stored: string): number | null {
  const c = checkNetwork(stored);
  return c.ok ? c.count : null;
}

export function isIPv4(text: string): boolean {
  return parseIPv4(text.trim()) !== null;
}
