// Loading data from the agent into a page: once, or again every few
// seconds. A failed reload keeps the last data and its time, so the page
// can show it as stale rather than as fresh.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

export interface Loaded<T> {
  data: T | undefined;
  error: string | null; // the agent's own text of the last failure
  updatedAt: number | null; // when data last arrived
  loading: boolean;
  reload: () => Promise<void>;
}

export function usePoll<T>(
  load: (signal: AbortSignal) => Promise<T>,
  intervalMs: number | null,
  deps: unknown[] = [],
): Loaded<T> {
  const [state, setState] = useState<Omit<Loaded<T>, "reload">>({
    data: undefined,
    error: null,
    updatedAt: null,
    loading: true,
  });
  const loadRef = useRef(load);
  loadRef.current = load;
  const controller = useRef<AbortController | null>(null);

  const reload = useCallback(async () => {
    controller.current?.abort();
    const c = new AbortController();
    controller.current = c;
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await loadRef.current(c.signal);
      if (c.signal.aborted) return;
      setState({ data, error: null, updatedAt: Date.now(), loading: false });
    } catch (e) {
      if (c.signal.aborted || (e as Error).name === "AbortError") return;
      setState((s) => ({ ...s, error: (e as Error).message, loading: false }));
    }
  }, []);

  useEffect(() => {
    setState({ data: undefined, error: null, updatedAt: null, loading: true });
    void reload();
    if (intervalMs === null) return () => controller.current?.abort();
    let timer = 0;
    const tick = () => {
      // A hidden tab does not poll; it catches up when shown again.
      if (!document.hidden) void reload();
      timer = window.setTimeout(tick, intervalMs);
    };
    timer = window.setTimeout(tick, intervalMs);
    const onShow = () => {
      if (!document.hidden) void reload();
    };
    document.addEventListener("visibilitychange", onShow);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", onShow);
      controller.current?.abort();
    };
  }, [intervalMs, ...deps]);

  return { ...state, reload };
}

// Runs an action (a save, a command) and keeps its outcome for the page.
export function useAction<A extends unknown[], R>(action: (...args: A) => Promise<R>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const run = useCallback(
    async (...args: A): Promise<R | undefined> => {
      setBusy(true);
      setError(null);
      setMessage(null);
      try {
        return await action(...args);
      } catch (e) {
        setError((e as Error).message);
        return undefined;
      } finally {
        setBusy(false);
      }
    },
    [action],
  );
  return { run, busy, error, message, setError, setMessage };
}
