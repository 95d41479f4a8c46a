// Whole numbers typed into forms, checked before the agent stores them
// without a range check.
import { t } from "../i18n";

export function parseWhole(text: string): number | null {
  const s = text.trim();
  if (!/^-?\d+$/.test(s)) return null;
  const n = Number(s);
  return Number.isSafeInteger(n) ? n : null;
}

// The number, or the field's error text.
export function wholeAtLeast(text: string, min: number, field: string): number | string {
  const n = parseWhole(text);
  if (n === null) return t("common.notWhole", { field });
  if (n < min) return t("setup.wholeAtLeast", { field, min });
  return n;
}
