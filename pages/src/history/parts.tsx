// The small parts of the Dictation view: the action menu, the delete confirmation, the pin mark, key
// caps, the search hits marked in a text and the empty states.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { highlightParts } from "./logic";
import { howToDictate, type DictationKey } from "../app/dictationKey";

export interface MenuItem {
  label: string;
  disabled?: boolean;
  danger?: boolean;
  run: () => void;
}

// A menu at a point; when it would run past the window's bottom or right edge it opens upwards from
// `flipAt` (the top of the button that opened it, or the point itself) or leftwards.
export function Menu({
  items,
  at,
  onClose,
}: {
  items: MenuItem[];
  at: { x: number; y: number; flipAt?: number };
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: at.x, top: at.y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    let { x: left, y: top } = at;
    if (top + r.height > window.innerHeight - 4) top = Math.max(4, (at.flipAt ?? at.y) - r.height - 4);
    if (left + r.width > window.innerWidth - 4) left = Math.max(4, window.innerWidth - r.width - 4);
    setPlace({ left, top });
  }, [at]);
  useEffect(() => {
    const close = () => onClose();
    const key = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", close);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", close);
      window.removeEventListener("keydown", key);
    };
  }, [onClose]);
  return (
    <div ref={ref} className="dict-menu" role="menu" style={place} onMouseDown={(e) => e.stopPropagation()}>
      {items.map((it) => (
        <button
          key={it.label}
          role="menuitem"
          className={it.danger ? "danger" : ""}
          disabled={it.disabled}
          onClick={() => {
            onClose();
            it.run();
          }}
        >
          {it.label}
        </button>
      ))}
    </div>
  );
}

export function ConfirmDelete({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  return (
    <div className="dict-dialog-backdrop" onMouseDown={onCancel}>
      <div className="dict-dialog" role="dialog" aria-modal="true" aria-labelledby="dict-del-title" onMouseDown={(e) => e.stopPropagation()}>
        <h2 id="dict-del-title">Delete this dictation?</h2>
        <p>Its text and audio are deleted. This can’t be undone.</p>
        <div className="dict-dialog-actions">
          <button onClick={onCancel}>Cancel</button>
          <button className="danger" autoFocus onClick={onConfirm}>
            Delete dictation
          </button>
        </div>
      </div>
    </div>
  );
}

export function PinIcon() {
  return (
    <svg className="dict-pin-icon" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path d="M5 1h6v1.5l-1 1V7l2.5 2.5V11H8.75v4h-1.5v-4H3.5V9.5L6 7V3.5l-1-1z" fill="currentColor" />
    </svg>
  );
}

export function Keys({ binding }: { binding: string }) {
  return (
    <span className="dict-keys">
      {binding.split("+").map((k, i) => (
        <kbd key={i}>{k.length === 1 ? k.toUpperCase() : k[0].toUpperCase() + k.slice(1)}</kbd>
      ))}
    </span>
  );
}

export function EmptyState({ title, body, action }: { title: string; body: ReactNode; action?: { label: string; run: () => void } }) {
  return (
    <div className="dict-empty">
      <h2>{title}</h2>
      <div className="dict-empty-body">{body}</div>
      {action && (
        <button className="dict-primary" onClick={action.run}>
          {action.label}
        </button>
      )}
    </div>
  );
}

// A text with the parts that match the search marked.
export function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightParts(text, search).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

// The view before the first dictation: what is kept, and the shortcut that starts one.
// Where this desktop lets no keys be heard, it says how the desktop's own shortcut does it instead.
export function FirstUse({ hint, dictationKey }: { hint: { binding: string; hold: boolean } | null; dictationKey: DictationKey | null }) {
  const how = hint ? howToDictate(hint.binding, dictationKey) : null;
  return (
    <EmptyState
      title="Your dictations will live here"
      body={
        <>
          <p>Everything you say is kept with its audio, so you can copy it again or hear it back.</p>
          {hint && how && (
            <p data-testid="first-use-how">
              {how.kind === "choose" ? (
                "Choose a dictation shortcut in Settings to start."
              ) : how.kind === "desktop" ? (
                how.sentence
              ) : how.kind === "refused" ? (
                <>
                  Pravik couldn’t take <Keys binding={hint.binding} />: choose other keys in Settings to start.
                </>
              ) : (
                <>
                  {hint.hold ? "Hold " : "Press "}
                  <Keys binding={hint.binding} /> and speak
                </>
              )}
            </p>
          )}
        </>
      }
    />
  );
}
