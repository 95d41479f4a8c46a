// One miner: what its latest record says, its faults, and the five
// commands for it alone.
import type { ComponentChildren } from "preact";
import { api } from "../api";
import { Badge, ErrorBox, Link, Loading, Page, StaleNote } from "../components/ui";
import { formatHashrate, formatNumber, formatPower } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { CommandBar } from "../miners/Commands";
import { makeOf, type MinerWithErrors } from "../miners/model";
import { StatusBadge } from "./Miners";
import "./miners.css";

function Row({ label, children, testid }: { label: string; children: ComponentChildren; testid?: string }) {
  return (
    <div class="miner-kv" data-testid={testid}>
      <span class="muted">{label}</span>
      <span>{children}</span>
    </div>
  );
}

export function MinerPage({ ip }: { ip: string }) {
  const miner = usePoll(
    (signal) => api.get<MinerWithErrors>(`/api/miners/${encodeURIComponent(ip)}`, undefined, signal),
    10_000,
    [ip],
  );
  const m = miner.data;

  return (
    <Page
      title={t("miners.minerTitle", { ip })}
      actions={
        <>
          <Link href="/miners" class="button">
            {t("miners.backToList")}
          </Link>
          <a class="button" href={`http://${ip}/`} target="_blank" rel="noopener" data-testid="miner-web">
            {t("miners.openWeb")}
          </a>
        </>
      }
    >
      <StaleNote updatedAt={miner.updatedAt} error={m ? miner.error : null} />
      {!m && miner.error && <ErrorBox error={miner.error} />}
      {!m && !miner.error && <Loading />}
      {m && (
        <>
          <CommandBar ips={[m.ip]} onSent={() => void miner.reload()} />
          <div class="cards">
            <div class="stat" data-testid="miner-status">
              <div class="label">{t("miners.colStatus")}</div>
              <div class="value">
                <StatusBadge status={m.status} />
              </div>
            </div>
            <div class="stat">
              <div class="label">{t("miners.colHashrate")}</div>
              <div class="value">{formatHashrate(m.hashrate.hashrate_hs)}</div>
              <div class="muted small">
                {m.hashrate.expected_hs > 0
                  ? t("miners.ofExpected", {
                      expected: formatHashrate(m.hashrate.expected_hs),
                      percent: formatNumber(m.hashrate.percentage, 0),
                    })
                  : t("miners.noExpected")}
              </div>
            </div>
            <div class="stat">
              <div class="label">{t("miners.colPower")}</div>
              <div class="value">{formatPower(m.power.wattage)}</div>
              {m.power.percentage > 0 && (
                <div class="muted small">{t("miners.ofLimit", { percent: formatNumber(m.power.percentage, 0) })}</div>
              )}
            </div>
            <div class="stat">
              <div class="label">{t("miners.temperatureAvg")}</div>
              <div class="value">{m.temperature.env ? `${m.temperature.env} °C` : "—"}</div>
            </div>
          </div>

          <div class="grid2">
            <div class="card" data-testid="miner-info">
              <h2>{t("miners.about")}</h2>
              <Row label={t("miners.colModel")}>{m.name || "—"}</Row>
              <Row label={t("miners.colMake")}>{makeOf(m) || "—"}</Row>
              <Row label={t("miners.firmware")}>
                {[m.firmware.vendor, m.firmware.version].filter(Boolean).join(" ") || "—"}
              </Row>
              <Row label={t("miners.colUptime")}>{m.uptime}</Row>
              <Row label={t("miners.mac")}>
                <span class="mono">{m.mac || "—"}</span>
              </Row>
              <Row label={t("miners.colWorker")} testid="miner-pool-worker">
                {m.pool.worker ?? "—"}
              </Row>
              <Row label={t("miners.stratum")} testid="miner-pool-stratum">
                <span class="mono miner-break">{m.pool.stratum ?? t("miners.noPool")}</span>
              </Row>
            </div>

            <div class="card" data-testid="miner-faults">
              <h2>{t("miners.faults")}</h2>
              {m.errors.length === 0 ? (
                <p class="muted">{t("miners.noFaults")}</p>
              ) : (
                <ul class="miner-faults">
                  {m.errors.map((e) => (
                    <li data-code={e.error_code ?? ""}>
                      <Badge kind={e.error_severity === "warning" ? "warning" : "error"}>
                        {e.error_severity === "warning" ? t("miners.severityWarning") : t("miners.severityError")}
                      </Badge>{" "}
                      {e.error_message}
                      {e.error_code && <span class="mono muted small"> {e.error_code}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </div>

          <div class="card" data-testid="miner-boards">
            <h2>{t("miners.boards")}</h2>
            <div class="table-wrap">
              <table>
                <thead>
                  <tr>
                    <th>{t("miners.board")}</th>
                    <th>{t("miners.boardState")}</th>
                    <th class="num">{t("miners.chips")}</th>
                    <th class="num">{t("miners.chipTemp")}</th>
                    <th class="num">{t("miners.colHashrate")}</th>
                  </tr>
                </thead>
                <tbody>
                  {(["0", "1", "2"] as const).map((slot) => {
                    const b = m.hashboards[slot];
                    return (
                      <tr data-slot={slot}>
                        <td>{Number(slot) + 1}</td>
                        <td>
                          <Badge kind={b.state ? "ok" : "error"}>{b.state ? t("miners.boardOk") : t("miners.boardBad")}</Badge>
                        </td>
                        <td class="num">
                          {b.chips} / {b.expected_chips}
                        </td>
                        <td class="num">{b.temperature ? `${b.temperature} °C` : "—"}</td>
                        <td class="num">{formatHashrate(b.hashrate_hs)}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          </div>

          <div class="card" data-testid="miner-fans">
            <h2>{t("miners.fans")}</h2>
            <div class="miner-fans">
              {([1, 2, 3, 4] as const).map((n) => {
                const speed = m.fans[`fan${n}_speed`];
                return (
                  <div class="stat" data-fan={n}>
                    <div class="label">{t("miners.fan", { n })}</div>
                    <div class="value">{speed ? formatNumber(speed) : "—"}</div>
                    <div class="muted small">{t("miners.rpm")}</div>
                  </div>
                );
              })}
            </div>
            <p class="muted small">{t("miners.fansMode", { mode: m.fans_mode || "—" })}</p>
          </div>
        </>
      )}
    </Page>
  );
}
