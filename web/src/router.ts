// Path routing in the browser: the agent answers every unknown path with
// this application's page, so /miners/10.0.0.5 opens straight from a link.
import type { JSX } from "preact";
import { Store } from "./store";

export interface Location {
  path: string;
  query: URLSearchParams;
}

function current(): Location {
  return { path: window.location.pathname, query: new URLSearchParams(window.location.search) };
}

export const location = new Store<Location>(current());

window.addEventListener("popstate", () => location.set(current()));

export function navigate(to: string, { replace = false } = {}): void {
  if (to === window.location.pathname + window.location.search) return;
  if (replace) window.history.replaceState(null, "", to);
  else window.history.pushState(null, "", to);
  location.set(current());
  if (!replace) window.scrollTo(0, 0);
}

// Changes the query of the current page without a new history entry.
export function setQuery(params: Record<string, string | null>): void {
  const query = new URLSearchParams(window.location.search);
  for (const [k, v] of Object.entries(params)) {
    if (v === null || v === "") query.delete(k);
    else query.set(k, v);
  }
  const text = query.toString();
  navigate(window.location.pathname + (text ? `?${text}` : ""), { replace: true });
}

// The parameters of `pattern` ("/miners/:ip") in `path`, or null.
export function matchPath(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/").filter(Boolean);
  const have = path.split("/").filter(Boolean);
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) params[want[i].slice(1)] = decodeURIComponent(have[i]);
    else if (want[i] !== have[i]) return null;
  }
  return params;
}

// An <a> that moves within the application without reloading it.
export function linkClick(e: JSX.TargetedMouseEvent<HTMLAnchorElement>): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey)
    return;
  const href = e.currentTarget.getAttribute("href");
  if (!href || !href.startsWith("/") || e.currentTarget.target) return;
  e.preventDefault();
  navigate(href);
}
