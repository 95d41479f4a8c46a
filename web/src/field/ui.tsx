// Pieces the three field pages share: a form in a dialog, tabs, the chart
// window picker, the note that registry changes wait for a restart.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorBox } from "../components/ui";
import { t } from "../i18n";
import { Store, useStore } from "../store";
import { windowKeys, type NumberCheck, type TopicCheck, type WindowKey } from "./logic";

// A form in a modal dialog. `onSubmit` returns false (or throws, shown as
// the agent's text) to keep the dialog open.
export function FormDialog(props: {
  title: string;
  testId?: string;
  submitLabel?: string;
  onSubmit: () => Promise<boolean>;
  onCancel: () => void;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog field-dialog"
      data-testid={props.testId}
      onCancel={(e) => (e.preventDefault(), !busy && props.onCancel())}
    >
      <form
        class="form"
        noValidate
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setError(null);
          try {
            await props.onSubmit();
          } catch (err) {
            setError((err as Error).message);
          } finally {
            setBusy(false);
          }
        }}
      >
        <h2>{props.title}</h2>
        <ErrorBox error={error} />
        {props.children}
        <div class="dialog-buttons">
          <button type="button" onClick={props.onCancel} disabled={busy}>
            {t("common.cancel")}
          </button>
          <button type="submit" class="primary" disabled={busy} data-testid="form-submit">
            {props.submitLabel ?? t("common.save")}
          </button>
        </div>
      </form>
    </dialog>
  );
}

export function Tabs<K extends string>(props: {
  items: { key: K; label: string }[];
  value: K;
  onChange: (key: K) => void;
}) {
  return (
    <div class="field-tabs" role="tablist">
      {props.items.map((item) => (
        <button
          type="button"
          role="tab"
          key={item.key}
          aria-selected={item.key === props.value}
          class={item.key === props.value ? "active" : ""}
          data-testid={`tab-${item.key}`}
          onClick={() => props.onChange(item.key)}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

export function WindowPicker(props: {
  value: WindowKey;
  from: string;
  to: string;
  onChange: (value: WindowKey, from: string, to: string) => void;
  only?: WindowKey[];
}) {
  const keys = props.only ?? windowKeys;
  return (
    <div class="field-window">
      <div class="field-segments" role="group" aria-label={t("field.window")}>
        {keys.map((k) => (
          <button
            type="button"
            key={k}
            class={k === props.value ? "active" : ""}
            aria-pressed={k === props.value}
            data-testid={`window-${k}`}
            onClick={() => props.onChange(k, props.from, props.to)}
          >
            {t(`field.window_${k}`)}
          </button>
        ))}
      </div>
      {props.value === "custom" && (
        <div class="field-custom">
          <label>
            <span class="field-label">{t("field.from")}</span>
            <input
              type="datetime-local"
              value={props.from}
              data-testid="window-from"
              onChange={(e) => props.onChange("custom", e.currentTarget.value, props.to)}
            />
          </label>
          <label>
            <span class="field-label">{t("field.to")}</span>
            <input
              type="datetime-local"
              value={props.to}
              data-testid="window-to"
              onChange={(e) => props.onChange("custom", props.from, e.currentTarget.value)}
            />
          </label>
        </div>
      )}
    </div>
  );
}

// Registry changes reach the MQTT collectors only when the agent starts
// again; the note stays for the session once something was changed.
export const restartPending = new Store<boolean>(sessionStorage.getItem("velkor.field.restart") === "1");

export function markRestartPending(): void {
  sessionStorage.setItem("velkor.field.restart", "1");
  restartPending.set(true);
}

export function RestartNote() {
  const pending = useStore(restartPending);
  if (!pending) return null;
  return (
    <div class="note warning" role="status" data-testid="restart-note">
      {t("field.restartNote")}{" "}
      <button
        type="button"
        class="link"
        onClick={() => {
          sessionStorage.removeItem("velkor.field.restart");
          restartPending.set(false);
        }}
      >
        {t("field.restartHide")}
      </button>
    </div>
  );
}

// The text of a failed number or topic check for the field `label`.
export function checkText(check: NumberCheck | TopicCheck, label: string): string | null {
  if (!("error" in check)) return null;
  const limit = "limit" in check && check.limit !== undefined ? String(check.limit).replace(".", ",") : "";
  if (check.error === "required") return t("common.required", { field: label });
  return t(`field.check_${check.error}`, { field: label, limit });
}

export function Switch(props: { checked: boolean; disabled?: boolean; label: string; testId?: string; onChange: (v: boolean) => void }) {
  return (
    <label class="check field-switch">
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        data-testid={props.testId}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}
