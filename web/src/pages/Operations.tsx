// The miner job queue as it stands: what waits, for which miner, and when
// it may be carried out.
import { api } from "../api";
import { Link, Loading, Page, StaleNote } from "../components/ui";
import { formatUnix } from "../format";
import { usePoll } from "../hooks";
import { hasText, t } from "../i18n";
import { subnetworkOf, type Operation, type Subnetwork } from "../miners/model";
import "./miners.css";

export function jobTypeText(type: string | null): string {
  const key = `miners.job_${type ?? ""}`;
  return type && hasText(key) ? t(key) : (type ?? "—");
}

export function Operations() {
  const ops = usePoll((signal) => api.get<{ total: number; data: Operation[] }>("/api/operations", undefined, signal), 3_000);
  const nets = usePoll((signal) => api.get<Subnetwork[]>("/api/configs/subnetworks", undefined, signal), 30_000);
  const list = ops.data?.data ?? [];
  const netList = nets.data ?? [];

  return (
    <Page title={t("common.navOperations")}>
      <StaleNote updatedAt={ops.updatedAt} error={ops.error} />
      <p class="muted">{t("miners.opsIntro")}</p>
      {ops.data === undefined ? (
        ops.error ? null : <Loading />
      ) : list.length === 0 ? (
        <div class="card miners-empty" data-testid="ops-empty">
          {t("miners.opsEmpty")}
        </div>
      ) : (
        <>
          <p data-testid="ops-total">{t("miners.opsTotal", { n: ops.data.total })}</p>
          <div class="table-wrap">
            <table data-testid="ops-table">
              <thead>
                <tr>
                  <th>{t("miners.opsType")}</th>
                  <th>{t("miners.colIp")}</th>
                  <th>{t("miners.subnetwork")}</th>
                  <th>{t("miners.opsCreated")}</th>
                  <th>{t("miners.opsAvailable")}</th>
                  <th class="num">{t("miners.opsPriority")}</th>
                </tr>
              </thead>
              <tbody>
                {list.map((op) => {
                  const net = op.ip ? subnetworkOf(op.ip, netList) : null;
                  return (
                    <tr key={op.id} data-job={op.id} data-ip={op.ip ?? ""} data-type={op.type ?? ""}>
                      <td>{jobTypeText(op.type)}</td>
                      <td class="mono">{op.ip ? <Link href={`/miners/${op.ip}`}>{op.ip}</Link> : "—"}</td>
                      <td>{net ? net.name || net.ip : "—"}</td>
                      <td>{formatUnix(op.created_at)}</td>
                      <td>{formatUnix(op.available_at)}</td>
                      <td class="num">{op.priority}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        </>
      )}
    </Page>
  );
}
