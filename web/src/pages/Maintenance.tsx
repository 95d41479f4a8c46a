// The controller's upkeep: version and update, reboot, cache, the day's
// log file and the live log.
import { useState } from "preact/hooks";
import { api, messageOf } from "../api";
import { Confirm, ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import { LiveLog } from "../components/LiveLog";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { parseLogLine } from "../logline";
import "./setup.css";

const LEVELS = ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"];

type Action = "update" | "reboot" | "cache";

const pad = (n: number) => (n < 10 ? `0${n}` : String(n));
const todayText = () => {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

export function Maintenance() {
  const current = usePoll((signal) => api.get<{ version: string }>("/api/agent/firmware/current", undefined, signal), 60000);
  const latest = usePoll(
    (signal) => api.get<{ latest_version: unknown; release_notes: unknown }>("/api/agent/firmware/latest", undefined, signal),
    null,
  );
  const [asking, setAsking] = useState<Action | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (action: Action) => {
    setMessage(null);
    setError(null);
    try {
      const answer =
        action === "update"
          ? await api.post("/api/agent/firmware/update")
          : action === "reboot"
            ? await api.post("/api/agent/reboot")
            : await api.get("/api/configs/main/clear/cache");
      setMessage(messageOf(answer));
    } catch (err) {
      setError((err as Error).message);
    }
    setAsking(null);
  };

  const version = current.data?.version;
  const latestVersion = latest.data ? String(latest.data.latest_version ?? t("common.none")) : null;
  const dialogs: Record<Action, { title: string; text: string; label: string }> = {
    update: { title: t("setup.mtUpdateTitle"), text: t("setup.mtUpdateText"), label: t("setup.mtUpdate") },
    reboot: { title: t("setup.mtRebootTitle"), text: t("setup.mtRebootText"), label: t("setup.mtReboot") },
    cache: { title: t("setup.mtCacheTitle"), text: t("setup.mtCacheText"), label: t("setup.mtCache") },
  };

  return (
    <Page title={t("common.navMaintenance")}>
      <StaleNote updatedAt={current.updatedAt} error={current.error} />
      <SuccessBox message={message} />
      <ErrorBox error={error} />
      <div class="grid2">
        <section class="card" data-testid="mt-version">
          <h2>{t("setup.mtVersion")}</h2>
          <dl class="setup-facts">
            <dt>{t("setup.mtCurrent")}</dt>
            <dd class="mono" data-testid="mt-current">
              {version ?? (current.loading ? t("common.loading") : t("common.none"))}
            </dd>
            <dt>{t("setup.mtLatest")}</dt>
            <dd class="mono" data-testid="mt-latest">
              {latestVersion ?? (latest.loading ? t("common.loading") : t("common.none"))}
            </dd>
          </dl>
          {latest.error && <p class="muted small" data-testid="mt-latest-error">{latest.error}</p>}
          {latest.data && latest.data.release_notes !== null && (
            <details class="setup-notes">
              <summary>{t("setup.mtNotes")}</summary>
              <pre>{String(latest.data.release_notes)}</pre>
            </details>
          )}
          <div class="buttons setup-gap-top">
            <button type="button" class="primary" data-testid="mt-update" onClick={() => setAsking("update")}>
              {t("setup.mtUpdate")}
            </button>
          </div>
        </section>
        <section class="card">
          <h2>{t("setup.mtActions")}</h2>
          <div class="setup-stack">
            <div>
              <button type="button" class="danger" data-testid="mt-reboot" onClick={() => setAsking("reboot")}>
                {t("setup.mtReboot")}
              </button>
              <p class="muted small">{t("setup.mtRebootText")}</p>
            </div>
            <div>
              <button type="button" data-testid="mt-cache" onClick={() => setAsking("cache")}>
                {t("setup.mtCache")}
              </button>
              <p class="muted small">{t("setup.mtCacheText")}</p>
            </div>
          </div>
        </section>
      </div>

      <LogFile />

      <h2 class="setup-gap-top">{t("common.liveLog")}</h2>
      <LiveLog height={420} />

      {asking && (
        <Confirm
          title={dialogs[asking].title}
          confirmLabel={dialogs[asking].label}
          danger={asking !== "cache"}
          onConfirm={() => run(asking)}
          onCancel={() => setAsking(null)}
        >
          <p>{dialogs[asking].text}</p>
        </Confirm>
      )}
    </Page>
  );
}

function LogFile() {
  const [date, setDate] = useState(todayText);
  const [level, setLevel] = useState("");
  const [text, setText] = useState("");
  const [shown, setShown] = useState<string | null>(todayText());
  const file = usePoll(
    async (signal) => {
      if (!shown) return null;
      const [year, month, day] = shown.split("-").map(Number);
      return api.get<{ date: string; logs: string[] }>("/api/logs", { year, month, day }, signal);
    },
    null,
    [shown],
  );
  const [dateError, setDateError] = useState<string | null>(null);

  const lines = (file.data?.logs ?? []).map((raw, i) => parseLogLine(raw, i));
  const min = level ? LEVELS.indexOf(level) : -1;
  const needle = text.trim().toLowerCase();
  const visible = lines.filter(
    (l) => (min < 0 || LEVELS.indexOf(l.level) >= min) && (!needle || l.raw.toLowerCase().includes(needle)),
  );

  return (
    <section class="card setup-gap-top" data-testid="mt-logfile">
      <h2>{t("setup.mtLogFile")}</h2>
      <form
        class="form-row"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return setDateError(t("setup.mtLogDateBad"));
          setDateError(null);
          if (date === shown) void file.reload();
          else setShown(date);
        }}
      >
        <Field label={t("setup.mtLogDate")} error={dateError}>
          <input type="date" name="date" value={date} max={todayText()} onInput={(e) => setDate(e.currentTarget.value)} />
        </Field>
        <Field label={t("setup.mtLogLevel")}>
          <select name="level" value={level} onChange={(e) => setLevel(e.currentTarget.value)}>
            <option value="">{t("common.logAll")}</option>
            {LEVELS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t("setup.mtLogFilter")}>
          <input name="filter" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </Field>
        <button type="submit" class="primary setup-align" data-testid="mt-log-show">
          {t("setup.mtLogShow")}
        </button>
      </form>
      <ErrorBox error={file.error} />
      {file.loading && !file.data ? (
        <Loading />
      ) : file.data && !file.error ? (
        <>
          <p class="muted small">{t("setup.mtLogCount", { shown: visible.length, total: lines.length })}</p>
          <div class="setup-logbox" data-testid="mt-log-lines">
            {visible.length === 0 ? (
              <div class="muted">{t("setup.mtLogEmpty")}</div>
            ) : (
              visible.map((l) => (
                <div key={l.id} class={`logline level-${l.level.toLowerCase()}`} data-level={l.level}>
                  {l.time ? (
                    <>
                      <span class="log-time">{l.time}</span> <span class="log-level">{l.level}</span>{" "}
                      <span class="log-proc">{l.process}</span> {l.text}
                    </>
                  ) : (
                    l.raw
                  )}
                </div>
              ))
            )}
          </div>
        </>
      ) : null}
    </section>
  );
}
