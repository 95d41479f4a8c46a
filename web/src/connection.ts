// Whether the agent answered the last request. Pages show their data as
// stale (with the time of the last answer) while it does not.
import { Store } from "./store";

export interface Connection {
  online: boolean;
  lastAnswer: number | null; // ms since the epoch
}

export const connection = new Store<Connection>({ online: true, lastAnswer: null });

export function markOnline(): void {
  const c = connection.get();
  const now = Date.now();
  // Re-render followers only when the state flips or every few seconds.
  if (!c.online || c.lastAnswer === null || now - c.lastAnswer > 5000)
    connection.set({ online: true, lastAnswer: now });
  else c.lastAnswer = now;
}

export function markOffline(): void {
  const c = connection.get();
  if (c.online) connection.set({ online: false, lastAnswer: c.lastAnswer });
}
