// A time chart over uPlot. uPlot and its style sheet load on first use
// (a separate chunk), so pages without charts do not pay for them. The chart
// follows its container's width, reads time on the local clock and numbers
// the Russian way.
import { useEffect, useRef, useState } from "preact/hooks";
import type uPlot from "uplot";
import { formatNumber } from "../format";
import { t } from "../i18n";

export interface ChartProps {
  x: number[]; // Unix seconds, ascending
  y: (number | null)[];
  range?: { start: number; end: number }; // the window shown, Unix seconds
  label: string; // the series' name in the legend
  unit?: string;
  digits?: number;
  bars?: boolean;
  height?: number;
  testId?: string;
}

type UPlotModule = typeof uPlot;
let loading: Promise<UPlotModule> | null = null;

function loadUPlot(): Promise<UPlotModule> {
  loading ??= Promise.all([import("uplot"), import("uplot/dist/uPlot.min.css")]).then(([m]) => m.default);
  return loading;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Axis labels of time: hours and minutes, with the date once the splits
// are a day apart or the span crosses days.
function timeLabels(splits: number[], span: number, step: number): string[] {
  return splits.map((s) => {
    const d = new Date(s * 1000);
    const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    const dm = `${pad(d.getDate())}.${pad(d.getMonth() + 1)}`;
    if (step >= 86400) return dm;
    if (span > 86400) return `${dm}\n${hm}`;
    return hm;
  });
}

function legendTime(s: number | null): string {
  if (s === null || s === undefined) return "—";
  const d = new Date(s * 1000);
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function css(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function Chart(props: ChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const height = props.height ?? 260;
  const points = props.y.filter((v) => v !== null && Number.isFinite(v)).length;
  const digits = props.digits ?? 2;
  const unit = props.unit ? ` ${props.unit}` : "";

  useEffect(() => {
    const el = box.current;
    if (!el || points === 0) return;
    let cancelled = false;
    let observer: ResizeObserver | null = null;
    loadUPlot()
      .then((UPlot) => {
        if (cancelled) return;
        const stroke = css("--accent", "#1d4ed8");
        const grid = css("--line", "#dde3ea");
        const text = css("--muted", "#5f6b7a");
        const r = props.range;
        const span = r ? r.end - r.start : props.x.length > 1 ? props.x[props.x.length - 1] - props.x[0] : 0;
        const opts: uPlot.Options = {
          width: Math.max(200, el.clientWidth),
          height,
          cursor: { drag: { x: false, y: false } },
          // The whole window, not just where the points are: a single
          // point would otherwise stretch the axis over days.
          scales: { x: r ? { time: true, range: () => [r.start, r.end] } : { time: true } },
          axes: [
            {
              stroke: text,
              grid: { stroke: grid, width: 1 },
              ticks: { stroke: grid, width: 1 },
              values: (_u, splits, _ax, _space, incr) => timeLabels(splits, span, incr),
            },
            {
              stroke: text,
              grid: { stroke: grid, width: 1 },
              ticks: { stroke: grid, width: 1 },
              size: 60,
              // As many decimals as the step between the labels needs.
              values: (_u, splits, _ax, _space, incr) =>
                splits.map((v) => formatNumber(v, incr >= 1 ? 0 : Math.min(4, Math.ceil(-Math.log10(incr) - 1e-9)))),
            },
          ],
          series: [
            { label: t("field.time"), value: (_u, v) => legendTime(v) },
            {
              label: props.label,
              stroke,
              width: 2,
              fill: props.bars ? stroke + "55" : undefined,
              spanGaps: false,
              points: { show: props.x.length < 60 },
              paths: props.bars ? UPlot.paths.bars!({ size: [0.7, 40] }) : undefined,
              value: (_u, v) => (v === null || v === undefined ? "—" : `${formatNumber(v, digits)}${unit}`),
            },
          ],
        };
        plot.current?.destroy();
        plot.current = new UPlot(opts, [props.x, props.y], el);
        observer = new ResizeObserver(() => {
          const w = el.clientWidth;
          if (plot.current && w > 0 && Math.abs(w - plot.current.width) > 1)
            plot.current.setSize({ width: w, height });
        });
        observer.observe(el);
      })
      .catch((e: Error) => !cancelled && setFailed(e.message));
    return () => {
      cancelled = true;
      observer?.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, [props.x, props.y, props.label, props.bars, props.range?.start, props.range?.end, height, points, digits, unit]);

  if (failed) return <div class="note error">{failed}</div>;
  return (
    <div class="chart" data-testid={props.testId ?? "chart"} data-points={points}>
      {points === 0 ? (
        <div class="chart-empty muted" style={{ height: `${Math.min(height, 160)}px` }}>
          {t("field.chartEmpty")}
        </div>
      ) : (
        <div ref={box} class="chart-box" style={{ minHeight: `${height}px` }} />
      )}
    </div>
  );
}
