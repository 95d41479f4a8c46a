// The operator's login as typed on the login page. It lives in the tab's
// session storage (no cookie): it goes with every API request as Basic
// credentials and with the Socket.IO handshake, and is forgotten when the
// tab closes or the operator logs out.
import { Store } from "./store";

const KEY = "velkor.credentials";

export type AuthState =
  | "checking" // not yet known whether the agent asks for a login
  | "open" // no operator login set on the agent: everything is open
  | "required" // the agent asks for a login and we have none that works
  | "signed-in";

export const authState = new Store<AuthState>("checking");

interface Saved {
  login: string;
  password: string;
}

function read(): Saved | null {
  try {
    const raw = sessionStorage.getItem(KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as Saved;
    return typeof parsed.login === "string" && typeof parsed.password === "string" ? parsed : null;
  } catch {
    return null;
  }
}

export function basicHeader(login: string, password: string): string {
  const bytes = new TextEncoder().encode(`${login}:${password}`);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return `Basic ${btoa(binary)}`;
}

export const credentials = {
  get: read,
  header(): string | null {
    const saved = read();
    return saved ? basicHeader(saved.login, saved.password) : null;
  },
  save(login: string, password: string): void {
    sessionStorage.setItem(KEY, JSON.stringify({ login, password }));
  },
  clear(): void {
    sessionStorage.removeItem(KEY);
  },
  // What the Socket.IO handshake carries.
  socketAuth(): Record<string, string> {
    const saved = read();
    return saved ? { login: saved.login, password: saved.password } : {};
  },
};

// A 401 to a request that carried what we have: the login is gone or wrong.
export function onUnauthorized(): void {
  credentials.clear();
  authState.set("required");
}

export function logout(): void {
  credentials.clear();
  authState.set("required");
}
