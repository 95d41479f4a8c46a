// The farm at a glance: miners by status, total hash rate and power, the
// miners with faults, the rooms' climate and the live log.
import { useMemo } from "preact/hooks";
import { api } from "../api";
import { Link, Page, StaleNote } from "../components/ui";
import { LiveLog } from "../components/LiveLog";
import { formatHashrate, formatNumber, formatPower } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { compareIp, hasFault, isOnline, type Miner } from "../miners/model";
import { bandOf, type Band, type Bands } from "../miners/overview";
import { StatusBadge } from "./Miners";
import "./miners.css";

interface Reading {
  id: number;
  name: string;
  enable: boolean;
  unit?: string;
  value: number | null;
  group: ({ id: number; name: string } & Record<string, unknown>) | null;
}
type Group = { id: number; name: string } & Record<string, number | string>;

const FAULTS_SHOWN = 15;

async function loadClimate(signal: AbortSignal) {
  const [temp, hum, tempGroups, humGroups] = await Promise.all([
    api.get<{ data: Reading[] }>("/api/sensors/temperature", undefined, signal),
    api.get<{ data: Reading[] }>("/api/sensors/humidity", undefined, signal),
    api.get<Group[]>("/api/configs/temperature_sensors/groups", undefined, signal),
    api.get<Group[]>("/api/configs/humidity_sensors/groups", undefined, signal),
  ]);
  return { temp: temp.data ?? [], hum: hum.data ?? [], tempGroups, humGroups };
}

// A group's two bands under its field names ("success_temp_min" and so on).
function bandsOf(group: Record<string, unknown> | null | undefined, kind: "temp" | "humidity"): Bands | null {
  if (!group) return null;
  const n = (k: string) => (typeof group[k] === "number" ? (group[k] as number) : null);
  return {
    successMin: n(`success_${kind}_min`),
    successMax: n(`success_${kind}_max`),
    warningMin: n(`warning_${kind}_min`),
    warningMax: n(`warning_${kind}_max`),
  };
}

const BAND_CLASS: Record<Band, string> = { success: "ok", warning: "warning", error: "error", none: "none" };

export function Overview() {
  const miners = usePoll((signal) => api.get<{ data: Record<string, Miner>; total: number }>("/api/miners", undefined, signal), 10_000);
  const climate = usePoll(loadClimate, 10_000);

  const summary = useMemo(() => {
    const list = Object.values(miners.data?.data ?? {});
    const counts: Record<string, number> = {};
    let hashrate = 0;
    let power = 0;
    for (const m of list) {
      counts[m.status ?? "none"] = (counts[m.status ?? "none"] ?? 0) + 1;
      hashrate += m.hashrate.hashrate_hs || 0;
      power += m.power.wattage || 0;
    }
    const online = list.filter((m) => isOnline(m.status)).length;
    const faults = list.filter(hasFault).sort((a, b) => (a.status === b.status ? compareIp(a.ip, b.ip) : a.status === "error" ? -1 : 1));
    return { total: list.length, counts, online, hashrate, power, faults };
  }, [miners.data]);

  const c = summary.counts;
  const stat = (key: string, label: string, value: string, sub?: string, href?: string) => (
    <div class={`stat overview-${key}`} data-testid={`stat-${key}`}>
      <div class="label">{href ? <Link href={href}>{label}</Link> : label}</div>
      <div class="value">{value}</div>
      {sub && <div class="muted small">{sub}</div>}
    </div>
  );

  const rooms = (
    readings: Reading[],
    groups: Group[],
    kind: "temp" | "humidity",
    unit: (r: Reading) => string,
    testid: string,
  ) => {
    const byId = new Map(groups.map((g) => [g.id, g]));
    return (
      <table class="overview-rooms" data-testid={testid}>
        <tbody>
          {readings.map((r) => {
            const bands = bandsOf(r.group ? (byId.get(r.group.id) ?? r.group) : null, kind);
            const band = bandOf(r.value, bands);
            return (
              <tr data-sensor={r.id} data-band={band} class={r.enable ? "" : "muted"}>
                <td>
                  {r.name}
                  {r.group && <span class="muted small"> · {r.group.name}</span>}
                </td>
                <td class="num">
                  <span class={`badge badge-${BAND_CLASS[band]}`}>
                    {r.value === null ? "—" : `${formatNumber(r.value, 1)} ${unit(r)}`}
                  </span>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    );
  };

  const cl = climate.data;
  return (
    <Page title={t("common.navOverview")}>
      <StaleNote updatedAt={miners.updatedAt} error={miners.error} />
      <div class="cards overview-cards">
        {stat("online", t("miners.online"), formatNumber(summary.online),
          t("miners.onlineParts", { stable: c.stable ?? 0, warning: c.warning ?? 0, tuning: c.tuning ?? 0, processing: c.processing ?? 0 }),
          "/miners?status=online")}
        {stat("offline", t("miners.status_offline"), formatNumber(c.offline ?? 0), undefined, "/miners?status=offline")}
        {stat("sleep", t("miners.status_sleep"), formatNumber(c.sleep ?? 0), undefined, "/miners?status=sleep")}
        {stat("error", t("miners.status_error"), formatNumber(c.error ?? 0), undefined, "/miners?status=error")}
        {stat("hashrate", t("miners.farmHashrate"), formatHashrate(summary.hashrate), t("miners.ofMiners", { n: formatNumber(summary.total) }))}
        {stat("power", t("miners.farmPower"), formatPower(summary.power))}
      </div>

      <div class="grid2">
        <div class="card" data-testid="overview-faults">
          <div class="overview-head">
            <h2>{t("miners.faultyMiners")}</h2>
            {summary.faults.length > 0 && <Link href="/miners?faults=1">{t("miners.allFaulty", { n: summary.faults.length })}</Link>}
          </div>
          {summary.faults.length === 0 ? (
            <p class="muted">{miners.data ? t("miners.noFaultyMiners") : t("common.loading")}</p>
          ) : (
            <table class="overview-faults">
              <tbody>
                {summary.faults.slice(0, FAULTS_SHOWN).map((m) => (
                  <tr data-ip={m.ip}>
                    <td class="mono">
                      <Link href={`/miners/${m.ip}`}>{m.ip}</Link>
                    </td>
                    <td class="miners-ellipsis miners-wide">{m.name || "—"}</td>
                    <td>
                      <StatusBadge status={m.status} />
                    </td>
                    <td class="num">{formatHashrate(m.hashrate.hashrate_hs)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {summary.faults.length > FAULTS_SHOWN && (
            <p class="muted small">{t("miners.moreRows", { n: summary.faults.length - FAULTS_SHOWN })}</p>
          )}
        </div>

        <div class="card" data-testid="overview-rooms">
          <h2>{t("miners.rooms")}</h2>
          <StaleNote updatedAt={climate.updatedAt} error={climate.error} />
          {cl && cl.temp.length === 0 && cl.hum.length === 0 && <p class="muted">{t("miners.noSensors")}</p>}
          {cl && cl.temp.length > 0 && (
            <>
              <h3>{t("miners.temperature")}</h3>
              {rooms(cl.temp, cl.tempGroups, "temp", (r) => (r.unit === "F" ? "°F" : "°C"), "rooms-temperature")}
            </>
          )}
          {cl && cl.hum.length > 0 && (
            <>
              <h3>{t("miners.humidity")}</h3>
              {rooms(cl.hum, cl.humGroups, "humidity", () => "%", "rooms-humidity")}
            </>
          )}
        </div>
      </div>

      <h2 class="overview-log">{t("common.liveLog")}</h2>
      <LiveLog height={260} compact />
    </Page>
  );
}
