// The agent's HTTP API as the pages use it. Every request carries the
// operator's login (Basic) once one is typed; every failure becomes an
// ApiError whose message is the agent's own text, so pages show it as is.
import { credentials, onUnauthorized } from "./auth";
import { markOffline, markOnline } from "./connection";
import { t } from "./i18n";

export class ApiError extends Error {
  // 0 when the agent could not be reached at all.
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

type Query = Record<string, string | number | boolean | undefined | null>;

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== null && value !== "") params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

// The failure text of an answer: {"error": "..."} (plain form), the
// envelope's error, or the body's text (the server's own pages).
export function failureText(status: number, body: string): string {
  const trimmed = body.trim();
  if (trimmed.startsWith("{")) {
    try {
      const parsed = JSON.parse(trimmed) as { error?: unknown; message?: unknown };
      if (typeof parsed.error === "string" && parsed.error) return parsed.error;
      if (typeof parsed.message === "string" && parsed.message) return parsed.message;
    } catch {
      // not JSON after all: fall through to the text
    }
  }
  if (trimmed && !trimmed.startsWith("<")) return trimmed;
  return t("common.httpStatus", { status });
}

export async function request<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  options: { signal?: AbortSignal; auth?: string | null } = {},
): Promise<T> {
  const headers: Record<string, string> = {};
  const auth = options.auth !== undefined ? options.auth : credentials.header();
  if (auth) headers.Authorization = auth;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let response: Response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: options.signal,
      cache: "no-store",
    });
  } catch (e) {
    if ((e as Error).name === "AbortError") throw e;
    markOffline();
    throw new ApiError(t("common.unreachable"), 0);
  }
  markOnline();
  const text = await response.text();
  if (!response.ok) {
    if (response.status === 401 && options.auth === undefined) onUnauthorized();
    throw new ApiError(failureText(response.status, text), response.status);
  }
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as T;
  }
}

export const api = {
  get: <T = unknown>(path: string, query?: Query, signal?: AbortSignal) =>
    request<T>("GET", withQuery(path, query), undefined, { signal }),
  post: <T = unknown>(path: string, body?: unknown) => request<T>("POST", path, body ?? {}),
  put: <T = unknown>(path: string, body?: unknown) => request<T>("PUT", path, body ?? {}),
  patch: <T = unknown>(path: string, body?: unknown) => request<T>("PATCH", path, body ?? {}),
  del: <T = unknown>(path: string) => request<T>("DELETE", path),
};

// The success text of an answer that carries one ({"message": ...}).
export function messageOf(answer: unknown, fallback = t("common.saved")): string {
  if (answer && typeof answer === "object" && "message" in answer) {
    const m = (answer as { message: unknown }).message;
    if (typeof m === "string" && m) return m;
  }
  return fallback;
}

// The envelope form ({"message","data","error"}) of a few route groups:
// its data, or an ApiError with its error text.
export function envelopeData<T>(answer: unknown): T {
  const e = answer as { data?: T; error?: unknown };
  if (e && typeof e.error === "string" && e.error) throw new ApiError(e.error, 200);
  return e?.data as T;
}
