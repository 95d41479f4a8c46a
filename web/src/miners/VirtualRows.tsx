// A table that renders only the rows in view (plus a margin) out of
// thousands: every row has the same height, and two spacer rows stand in
// for the rest, so the scroll bar and scrollTop behave as for the full list.
// The scrolling element stays mounted across data reloads, so its position
// is kept.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export function visibleWindow(
  count: number,
  rowHeight: number,
  scrollTop: number,
  viewHeight: number,
  overscan: number,
): [number, number] {
  // A list that just got shorter may still be scrolled past its end.
  const top = Math.min(scrollTop, Math.max(0, count * rowHeight - viewHeight));
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((top + viewHeight) / rowHeight) + overscan);
  return [first, Math.max(first, last)];
}

export function VirtualRows(props: {
  count: number;
  rowHeight: number;
  columns: number;
  head: ComponentChildren;
  row: (index: number) => JSX.Element;
  overscan?: number;
  class?: string;
  empty?: ComponentChildren;
  // A new value (another sort or filter) starts the list from its top.
  resetKey?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const frame = useRef(0);

  const measure = () => {
    frame.current = 0;
    const el = box.current;
    if (el) setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  };

  useLayoutEffect(measure, [props.count]);
  const firstKey = useRef(props.resetKey);
  useLayoutEffect(() => {
    if (firstKey.current === props.resetKey) return;
    firstKey.current = props.resetKey;
    if (box.current) box.current.scrollTop = 0;
    measure();
  }, [props.resetKey]);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (frame.current) cancelAnimationFrame(frame.current);
    };
  }, []);

  const [first, last] = visibleWindow(props.count, props.rowHeight, view.top, view.height, props.overscan ?? 12);
  const rows: JSX.Element[] = [];
  for (let i = first; i < last; i++) rows.push(props.row(i));

  return (
    <div
      ref={box}
      class={`vrows ${props.class ?? ""}`}
      data-testid="virtual-rows"
      onScroll={() => {
        if (!frame.current) frame.current = requestAnimationFrame(measure);
      }}
    >
      <table>
        <thead>{props.head}</thead>
        <tbody>
          {first > 0 && (
            <tr class="vrows-spacer" aria-hidden="true" style={{ height: `${first * props.rowHeight}px` }}>
              <td colSpan={props.columns} />
            </tr>
          )}
          {rows}
          {last < props.count && (
            <tr class="vrows-spacer" aria-hidden="true" style={{ height: `${(props.count - last) * props.rowHeight}px` }}>
              <td colSpan={props.columns} />
            </tr>
          )}
          {props.count === 0 && props.empty && (
            <tr>
              <td colSpan={props.columns} class="muted vrows-empty">
                {props.empty}
              </td>
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}
