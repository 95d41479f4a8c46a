// Every miner the agent knows, thousands at a time: sort, filter, select
// and command them. Sort and filters live in the URL query; the selection
// is a set of addresses, so reloads keep it.
import { useMemo, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { Badge, Link, Loading, Page, StaleNote } from "../components/ui";
import { formatHashrate, formatNumber, formatPower } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { location, setQuery } from "../router";
import { useStore } from "../store";
import { CommandBar, minersCount } from "../miners/Commands";
import {
  filterMiners,
  makeOf,
  readView,
  selectRange,
  sortMiners,
  STATUSES,
  viewQuery,
  type ListView,
  type Miner,
  type SortKey,
  type Subnetwork,
} from "../miners/model";
import { VirtualRows } from "../miners/VirtualRows";
import "./miners.css";

const ROW_HEIGHT = 37;

const COLUMNS: { key: SortKey; label: string; num?: boolean; class?: string }[] = [
  { key: "ip", label: "miners.colIp" },
  { key: "status", label: "miners.colStatus" },
  { key: "make", label: "miners.colMake", class: "miners-wide" },
  { key: "name", label: "miners.colModel", class: "miners-model" },
  { key: "hashrate", label: "miners.colHashrate", num: true },
  { key: "percent", label: "miners.colPercent", num: true },
  { key: "power", label: "miners.colPower", num: true },
  { key: "temp", label: "miners.colTemp", num: true, class: "miners-wide" },
  { key: "uptime", label: "miners.colUptime", class: "miners-wide" },
  { key: "worker", label: "miners.colWorker", class: "miners-wide" },
];

export function StatusBadge({ status }: { status: string | null }) {
  const s = status ?? "none";
  return <Badge kind={s}>{t(`miners.status_${s}`)}</Badge>;
}

export function Miners() {
  const loc = useStore(location);
  const view = readView(loc.query);
  const miners = usePoll((signal) => api.get<{ data: Record<string, Miner>; total: number }>("/api/miners", undefined, signal), 10_000);
  const nets = usePoll((signal) => api.get<Subnetwork[]>("/api/configs/subnetworks", undefined, signal), 30_000);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const anchor = useRef<string | null>(null);

  const all = useMemo(() => Object.values(miners.data?.data ?? {}), [miners.data]);
  const makes = useMemo(() => [...new Set(all.map(makeOf).filter(Boolean))].sort(), [all]);
  const netList = nets.data ?? [];
  const shown = useMemo(
    () => sortMiners(filterMiners(all, view.filter, netList), view.sort, view.desc),
    [all, loc.query.toString(), nets.data],
  );
  const order = useMemo(() => shown.map((m) => m.ip), [shown]);

  const change = (next: { sort?: SortKey; desc?: boolean; filter?: Partial<ListView["filter"]> }) =>
    setQuery(viewQuery({ ...view, ...next, filter: { ...view.filter, ...next.filter } }));

  const toggle = (ip: string, shift: boolean) => {
    const next = new Set(selected);
    const on = !selected.has(ip);
    const range = shift ? selectRange(order, anchor.current, ip) : [ip];
    for (const a of range) on ? next.add(a) : next.delete(a);
    anchor.current = ip;
    setSelected(next);
  };
  const allShownSelected = order.length > 0 && order.every((ip) => selected.has(ip));
  const selectShown = (on: boolean) => {
    const next = new Set(selected);
    for (const ip of order) on ? next.add(ip) : next.delete(ip);
    setSelected(next);
  };
  const selectedIps = useMemo(() => [...selected], [selected]);

  const head = (
    <tr>
      <th class="miners-check">
        <input
          type="checkbox"
          aria-label={t("miners.selectShown")}
          data-testid="select-shown"
          checked={allShownSelected}
          onChange={(e) => selectShown(e.currentTarget.checked)}
        />
      </th>
      {COLUMNS.map((c) => {
        const active = view.sort === c.key;
        return (
          <th
            class={`sortable${c.num ? " num" : ""}${c.class ? ` ${c.class}` : ""}`}
            data-sort={c.key}
            aria-sort={active ? (view.desc ? "descending" : "ascending") : "none"}
            tabIndex={0}
            onClick={() => change({ sort: c.key, desc: active ? !view.desc : false })}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                change({ sort: c.key, desc: active ? !view.desc : false });
              }
            }}
          >
            {t(c.label)}
            <span class="miners-arrow">{active ? (view.desc ? "▼" : "▲") : ""}</span>
          </th>
        );
      })}
    </tr>
  );

  const row = (i: number) => {
    const m = shown[i];
    const on = selected.has(m.ip);
    return (
      <tr key={m.ip} data-ip={m.ip} class={on ? "selected" : ""} style={{ height: `${ROW_HEIGHT}px` }}>
        <td class="miners-check">
          <input
            type="checkbox"
            aria-label={m.ip}
            checked={on}
            onClick={(e) => toggle(m.ip, e.shiftKey)}
          />
        </td>
        <td class="mono">
          <Link href={`/miners/${m.ip}`}>{m.ip}</Link>
        </td>
        <td>
          <StatusBadge status={m.status} />
        </td>
        <td class="miners-wide">{makeOf(m) || "—"}</td>
        <td class="miners-ellipsis miners-model" title={m.name}>
          {m.name || "—"}
        </td>
        <td class="num">{formatHashrate(m.hashrate.hashrate_hs)}</td>
        <td class="num">{m.hashrate.expected_hs > 0 ? `${formatNumber(m.hashrate.percentage, 0)} %` : "—"}</td>
        <td class="num">{formatPower(m.power.wattage)}</td>
        <td class="num miners-wide">{m.temperature.env ? `${m.temperature.env} °C` : "—"}</td>
        <td class="miners-wide miners-ellipsis" title={m.uptime}>
          {m.uptime.split(", ").slice(0, 2).join(", ")}
        </td>
        <td class="miners-wide miners-ellipsis" title={m.pool.stratum}>
          {m.pool.worker ?? "—"}
        </td>
      </tr>
    );
  };

  const filtered =
    view.filter.status || view.filter.make || view.filter.subnetwork !== null || view.filter.faults || view.filter.search;

  return (
    <Page title={t("common.navMiners")}>
      <StaleNote updatedAt={miners.updatedAt} error={miners.error} />
      <div class="miners-filters" data-testid="miner-filters">
        <input
          type="search"
          placeholder={t("miners.searchIp")}
          aria-label={t("miners.searchIp")}
          value={view.filter.search}
          data-testid="filter-search"
          onInput={(e) => change({ filter: { search: e.currentTarget.value } })}
        />
        <select
          aria-label={t("miners.colStatus")}
          value={view.filter.status}
          data-testid="filter-status"
          onChange={(e) => change({ filter: { status: e.currentTarget.value } })}
        >
          <option value="">{t("miners.anyStatus")}</option>
          <option value="online">{t("miners.online")}</option>
          {STATUSES.map((s) => (
            <option value={s}>{t(`miners.status_${s}`)}</option>
          ))}
        </select>
        <select
          aria-label={t("miners.colMake")}
          value={view.filter.make}
          data-testid="filter-make"
          onChange={(e) => change({ filter: { make: e.currentTarget.value } })}
        >
          <option value="">{t("miners.anyMake")}</option>
          {makes.map((m) => (
            <option value={m}>{m}</option>
          ))}
          {view.filter.make && !makes.includes(view.filter.make) && <option value={view.filter.make}>{view.filter.make}</option>}
        </select>
        <select
          aria-label={t("miners.subnetwork")}
          value={view.filter.subnetwork === null ? "" : String(view.filter.subnetwork)}
          data-testid="filter-subnetwork"
          onChange={(e) => change({ filter: { subnetwork: e.currentTarget.value ? Number(e.currentTarget.value) : null } })}
        >
          <option value="">{t("miners.anySubnetwork")}</option>
          {netList.map((n) => (
            <option value={String(n.id)}>{n.name ? `${n.name} (${n.ip})` : n.ip}</option>
          ))}
        </select>
        <label class="check">
          <input
            type="checkbox"
            checked={view.filter.faults}
            data-testid="filter-faults"
            onChange={(e) => change({ filter: { faults: e.currentTarget.checked } })}
          />
          {t("miners.onlyFaults")}
        </label>
        {filtered && (
          <button type="button" class="link" onClick={() => setQuery({ status: null, make: null, net: null, faults: null, q: null })}>
            {t("miners.resetFilters")}
          </button>
        )}
      </div>

      <div class="miners-bar">
        <span data-testid="miners-total" data-total={miners.data?.total ?? ""} data-shown={shown.length}>
          {miners.data
            ? filtered
              ? t("miners.shownOf", { shown: formatNumber(shown.length), total: formatNumber(miners.data.total) })
              : t("miners.total", { total: formatNumber(miners.data.total) })
            : ""}
        </span>
        <span data-testid="selected-count" data-count={selected.size}>
          {selected.size > 0 ? t("miners.selected", { count: minersCount(selected.size) }) : ""}
        </span>
        <span class="grow" />
        <button type="button" data-testid="select-filtered" disabled={order.length === 0 || allShownSelected} onClick={() => selectShown(true)}>
          {filtered ? t("miners.selectFiltered", { n: formatNumber(order.length) }) : t("miners.selectAll", { n: formatNumber(order.length) })}
        </button>
        <button type="button" data-testid="select-none" disabled={selected.size === 0} onClick={() => setSelected(new Set())}>
          {t("miners.selectNone")}
        </button>
      </div>
      <CommandBar ips={selectedIps} />

      {miners.data === undefined ? (
        miners.error ? null : <Loading />
      ) : (
        <VirtualRows
          count={shown.length}
          rowHeight={ROW_HEIGHT}
          columns={COLUMNS.length + 1}
          head={head}
          row={row}
          class="miners-table"
          resetKey={loc.query.toString()}
          empty={all.length === 0 ? t("miners.noMiners") : t("miners.noMatch")}
        />
      )}
    </Page>
  );
}
