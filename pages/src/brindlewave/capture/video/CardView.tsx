// The finished-recording card: a preview that plays under the pointer (a click plays or pauses it,
// its bar seeks) and can be dragged out, a status line about the transcript, the guide or the save,
// and Copy, Edit, Show in folder, Save (or Done) and More (Save as, Close, Delete). After Copy and
// after Delete it turns into a short note.
import { useCallback, useEffect, useRef, useState, type Dispatch, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import { invoke } from "../../../bridge/invoke";
import { goneIn, statusLine, tildePath, type Card } from "./card";
import { Preview } from "./CardPreview";
import { cardStep, type CardAction, type CardState } from "./cardState";
import { fill, videoTexts } from "./texts";
import { closeCard, useCard, type CardActions } from "./useCard";

const t = videoTexts.card;

// The "deleted" note's count down is redrawn this often.
const COUNT_DOWN_MS = 250;

// The card's background moves its window.
function startMove(e: ReactMouseEvent) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  void invoke("plugin:window|start_dragging", { label: "video_card" }).catch(() => undefined);
}

function CopiedNote() {
  return (
    <div className="vc-card vc-note" onMouseDown={startMove}>
      <strong>{t.copied}</strong>
      <span className="vc-detail">{t.pasteHint}</span>
    </div>
  );
}

function DeletedNote({ deletedAt, undo }: { deletedAt: number; undo: () => void }) {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(performance.now()), COUNT_DOWN_MS);
    return () => window.clearInterval(id);
  }, []);
  return (
    <div className="vc-card vc-note" onMouseDown={startMove}>
      <strong>{t.deleted}</strong>
      <span className="vc-detail">{fill(t.goneIn, { seconds: goneIn((now - deletedAt) / 1000) })}</span>
      <button className="vc-button" onClick={undo}>
        {t.undo}
      </button>
    </div>
  );
}

function StatusLine({ s }: { s: CardState & { card: Card } }) {
  const status = statusLine(s.card, s.failed, s.transcript, s.guide);
  return (
    <div className={`vc-status${status?.alert ? " vc-alert" : ""}`} role={status?.alert ? "alert" : undefined}>
      {status && (
        <>
          <strong>{status.title}</strong>
          {status.detail && <span className="vc-detail"> · {status.detail}</span>}
        </>
      )}
    </div>
  );
}

interface MenuItem {
  label: string;
  key?: string;
  act: () => void;
  danger?: boolean;
}

function menuItems(actions: CardActions): MenuItem[] {
  return [
    { label: t.saveAs, key: t.saveAsKey, act: actions.saveAs },
    { label: t.close, key: t.closeKey, act: closeCard },
    { label: t.delete, act: actions.remove, danger: true },
  ];
}

function MoreMenu(props: { items: MenuItem[]; lit: number | null; dispatch: Dispatch<CardAction>; box: RefObject<HTMLDivElement | null> }) {
  const { items, lit, dispatch } = props;
  return (
    <div className="vc-menu" role="menu" ref={props.box} onMouseLeave={() => dispatch({ type: "light", lit: null })}>
      {items.map((it, i) => (
        <div key={it.label}>
          {it.danger && <div className="vc-separator" />}
          <button
            role="menuitem"
            className={`vc-item${lit === i ? " vc-lit" : ""}${it.danger ? " vc-danger" : ""}`}
            onMouseEnter={() => dispatch({ type: "light", lit: i })}
            onClick={it.act}
          >
            <span>{it.label}</span>
            {it.key && <kbd>{it.key}</kbd>}
          </button>
        </div>
      ))}
    </div>
  );
}

// Save and More while the recording is not saved yet, Done once it is.
function SaveButtons(props: { s: CardState & { card: Card }; saveDir: string | null; actions: CardActions; dispatch: Dispatch<CardAction>; more: RefObject<HTMLButtonElement | null> }) {
  const { s, actions, dispatch } = props;
  if (s.card.saved_in)
    return (
      <button className="vc-button" onClick={closeCard}>
        {t.done}
      </button>
    );
  const folder = props.saveDir ? tildePath(props.saveDir) : "";
  return (
    <>
      <button className="vc-button" title={fill(t.saveTitle, { folder })} disabled={s.busy} onClick={actions.save}>
        {t.save}
      </button>
      <button
        ref={props.more}
        className="vc-button vc-more"
        aria-label={t.more}
        aria-haspopup="menu"
        aria-expanded={s.menu}
        disabled={s.busy}
        onClick={(e) => dispatch(s.menu ? { type: "menu-close" } : { type: "menu-open", fromKeyboard: e.detail === 0 })}
      >
        ···
      </button>
    </>
  );
}

// The menu closes at a press anywhere outside it and its button.
function useMenuCloses(open: boolean, close: () => void, box: RefObject<HTMLDivElement | null>, more: RefObject<HTMLButtonElement | null>) {
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!box.current?.contains(target) && !more.current?.contains(target)) close();
    };
    window.addEventListener("mousedown", outside);
    return () => window.removeEventListener("mousedown", outside);
  }, [open, close, box, more]);
}

function useCardKeys(s: CardState, dispatch: Dispatch<CardAction>, actions: CardActions, items: MenuItem[], more: RefObject<HTMLButtonElement | null>) {
  return (e: ReactKeyboardEvent) => {
    if (e.key === "Tab") document.documentElement.classList.add("vc-keyboard");
    const step = cardStep(e, s);
    if (step.kind === "none") return;
    e.preventDefault();
    if (step.kind === "close-menu") {
      dispatch({ type: "menu-close" });
      if (step.focusMore) more.current?.focus();
    } else if (step.kind === "move-light") dispatch({ type: "move-light", down: step.down });
    else if (step.kind === "item") items[step.index].act();
    else if (step.kind === "key") {
      if (step.key === "close") closeCard();
      else actions[step.key]();
    }
  };
}

export function CardView() {
  const { s, dispatch, saveDir, actions } = useCard();
  const copyButton = useRef<HTMLButtonElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => dispatch({ type: "menu-close" }), [dispatch]);
  const items = menuItems(actions);
  const onKey = useCardKeys(s, dispatch, actions, items, moreButton);
  useMenuCloses(s.menu, closeMenu, menuBox, moreButton);
  useEffect(() => {
    if (s.face === "card" && s.card && !s.menu) copyButton.current?.focus();
  }, [s.face, s.card, s.menu]);

  const { card } = s;
  if (!card) return null;
  if (s.face === "copied") return <CopiedNote />;
  if (s.face === "deleted") return <DeletedNote deletedAt={s.deletedAt} undo={actions.undo} />;
  const shown = { ...s, card };
  return (
    <div className="vc-card" aria-label={t.label} onKeyDown={onKey} onMouseDown={startMove}>
      <Preview card={card} />
      <StatusLine s={shown} />
      <button ref={copyButton} className="vc-button vc-primary" title={t.copyTitle} disabled={s.busy} onClick={actions.copy}>
        {t.copy}
        <kbd>{t.copyKey}</kbd>
      </button>
      <div className="vc-row">
        {card.editable && (
          <button className="vc-button" title={t.editTitle} disabled={s.busy} onClick={actions.edit}>
            {t.edit}
          </button>
        )}
        <button className="vc-button" onClick={actions.reveal}>
          {t.showInFinder}
        </button>
        <SaveButtons s={shown} saveDir={saveDir} actions={actions} dispatch={dispatch} more={moreButton} />
      </div>
      {s.menu && <MoreMenu items={items} lit={s.lit} dispatch={dispatch} box={menuBox} />}
    </div>
  );
}
