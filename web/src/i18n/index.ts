// The interface texts. Every text a page shows comes from the dictionary of
// the chosen language through t(); a second language is one more dictionary
// with the same keys (each section lives in its own file under i18n/<lang>/).
import common from "./ru/common";
import miners from "./ru/miners";
import field from "./ru/field";
import setup from "./ru/setup";

export type Section = Record<string, string>;

function flatten(sections: Record<string, Section>): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, section] of Object.entries(sections))
    for (const [key, text] of Object.entries(section)) out.set(`${name}.${key}`, text);
  return out;
}

const dictionaries = { ru: flatten({ common, miners, field, setup }) };
export type Language = keyof typeof dictionaries;
let current: Map<string, string> = dictionaries.ru;

export function setLanguage(language: Language): void {
  current = dictionaries[language];
}

// The text of `key` with its {name} places filled from `params`. A missing
// key shows as itself, which the unit tests catch.
export function t(key: string, params?: Record<string, string | number>): string {
  const text = current.get(key) ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in params ? String(params[name]) : whole,
  );
}

export function hasText(key: string): boolean {
  return current.has(key);
}

// Russian plural: the form for 1 (and 21, 31…), for 2–4 (22–24…) and the rest.
export function plural(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(Math.trunc(n));
  const d10 = abs % 10;
  const d100 = abs % 100;
  if (d10 === 1 && d100 !== 11) return one;
  if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return few;
  return many;
}
