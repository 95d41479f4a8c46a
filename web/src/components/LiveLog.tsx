// The agent's log lines as they are written, over the Socket.IO channel
// (event "logs"). Keeps the last lines in memory; pause holds new ones
// back, filters pick a level, a process or a text.
import { io, type Socket } from "socket.io-client";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { authState, credentials } from "../auth";
import { t } from "../i18n";
import { parseLogLine, type LogLine } from "../logline";
import { useStore } from "../store";

const KEEP = 2000;
const LEVELS = ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"];

type LinkState = "connecting" | "connected" | "disconnected" | "refused";

export function LiveLog({ height = 320, compact = false }: { height?: number; compact?: boolean }) {
  const auth = useStore(authState);
  const [lines, setLines] = useState<LogLine[]>([]);
  const [held, setHeld] = useState<LogLine[]>([]);
  const [paused, setPaused] = useState(false);
  const [link, setLink] = useState<LinkState>("connecting");
  const [level, setLevel] = useState("");
  const [proc, setProc] = useState("");
  const [text, setText] = useState("");
  const pausedRef = useRef(false);
  pausedRef.current = paused;
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const seq = useRef(0);

  useEffect(() => {
    if (auth === "checking" || auth === "required") return;
    const socket: Socket = io({
      path: "/socket.io/",
      transports: ["websocket", "polling"],
      auth: credentials.socketAuth(),
      reconnectionDelayMax: 5000,
    });
    let pending: LogLine[] = [];
    let flush = 0;
    const deliver = () => {
      flush = 0;
      const batch = pending;
      pending = [];
      if (pausedRef.current) setHeld((h) => [...h, ...batch].slice(-KEEP));
      else setLines((l) => [...l, ...batch].slice(-KEEP));
    };
    socket.on("connect", () => setLink("connected"));
    socket.on("disconnect", () => setLink("disconnected"));
    socket.on("connect_error", () => setLink(socket.active ? "disconnected" : "refused"));
    socket.on("logs", (payload: { message?: unknown }) => {
      const message = typeof payload?.message === "string" ? payload.message : String(payload);
      pending.push(parseLogLine(message, ++seq.current));
      // One render per animation frame however fast lines arrive.
      if (!flush) flush = window.requestAnimationFrame(deliver);
    });
    return () => {
      if (flush) window.cancelAnimationFrame(flush);
      socket.close();
    };
  }, [auth]);

  useEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const processes = useMemo(() => [...new Set(lines.map((l) => l.process).filter(Boolean))].sort(), [lines]);
  const needle = text.trim().toLowerCase();
  const shown = lines.filter(
    (l) =>
      (!level || l.level === level) &&
      (!proc || l.process === proc) &&
      (!needle || l.raw.toLowerCase().includes(needle)),
  );

  const togglePause = () => {
    if (paused) {
      setLines((l) => [...l, ...held].slice(-KEEP));
      setHeld([]);
    }
    setPaused(!paused);
  };

  const linkText =
    link === "connected"
      ? t("common.logConnected")
      : link === "refused"
        ? t("common.logRefused")
        : t("common.logDisconnected");

  return (
    <div class="livelog" data-testid="live-log">
      <div class="livelog-bar">
        <span class={`dot dot-${link}`} title={linkText} />
        <span class="muted small" data-testid="live-log-state">
          {paused ? t("common.logPaused", { count: held.length }) : linkText}
        </span>
        <span class="grow" />
        {!compact && (
          <>
            <select aria-label={t("common.logLevel")} value={level} onChange={(e) => setLevel(e.currentTarget.value)}>
              <option value="">{`${t("common.logLevel")}: ${t("common.logAll")}`}</option>
              {LEVELS.map((l) => (
                <option value={l}>{l}</option>
              ))}
            </select>
            <select aria-label={t("common.logProcess")} value={proc} onChange={(e) => setProc(e.currentTarget.value)}>
              <option value="">{`${t("common.logProcess")}: ${t("common.logAll")}`}</option>
              {processes.map((p) => (
                <option value={p}>{p}</option>
              ))}
            </select>
            <input
              type="search"
              placeholder={t("common.logFilter")}
              value={text}
              onInput={(e) => setText(e.currentTarget.value)}
            />
          </>
        )}
        <button type="button" onClick={togglePause}>
          {paused ? t("common.logResume") : t("common.logPause")}
        </button>
        <button type="button" onClick={() => (setLines([]), setHeld([]))}>
          {t("common.logClear")}
        </button>
      </div>
      <div
        class="livelog-lines"
        ref={box}
        style={{ height: `${height}px` }}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {shown.length === 0 ? (
          <p class="muted">{t("common.logEmpty")}</p>
        ) : (
          shown.map((l) => (
            <div key={l.id} class={`logline level-${l.level.toLowerCase()}`}>
              {l.time && <span class="log-time">{l.time} </span>}
              {l.level && <span class="log-level">{l.level} </span>}
              {l.process && <span class="log-proc">[{l.process}] </span>}
              <span class="log-text">{l.text}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
