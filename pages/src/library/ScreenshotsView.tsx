// The Screenshots view of the main window: every screenshot (of dictations and of the clipboard
// history) as a grid grouped by day, newest first, with a search box and a filter, and beside it the
// selected one with its information, what was said around it, and its actions (copy, edit, save,
// save as, pin, show in the folder, copy the path, delete). The rules live in ./logic.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { commands, events, type Screenshot } from "../bridge/commands";
import { copyText, errorText } from "../app/text";
import { subscribe } from "../bridge/hooks";
import { fileUrl, folderName, groupByDay, neighbourAfterRemoval, saidAround, screenshotMatches, sizeText, timeOfDay, dayHeading, withoutMarkers } from "./logic";
import "./library.css";

type Status = "loading" | "ready" | "failed";

function heading(ms: number): string {
  const day = dayHeading(ms);
  if (day === "Today" || day === "Yesterday") return `${day} at ${timeOfDay(ms)}`;
  return `${new Date(ms).toLocaleDateString(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" })} at ${timeOfDay(ms)}`;
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function ScreenshotsView({ item: routed, onOpenDictation }: { item: string | null; onOpenDictation?: (entryId: number) => void }) {
  const [list, setList] = useState<Screenshot[] | null>(null);
  const [status, setStatus] = useState<Status>("loading");
  const [clipboardOff, setClipboardOff] = useState(false);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<"all" | "pinned">("all");
  const [selected, setSelected] = useState<string | null>(routed);
  const [gone, setGone] = useState<Set<string>>(new Set());
  const [large, setLarge] = useState(false);
  const [notice, setNotice] = useState<{ text: string; savedPath?: string } | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const request = useRef(0);
  const grid = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    const mine = ++request.current;
    try {
      const r = await commands.screenshotsList();
      if (mine !== request.current) return;
      if (r.status === "error") throw new Error(r.error);
      setList(r.data);
      setStatus("ready");
    } catch (e) {
      if (mine !== request.current) return;
      console.error("Could not list the screenshots:", e);
      setStatus((s) => (s === "ready" ? s : "failed"));
    }
  }, []);

  useEffect(() => {
    void load();
    commands.getClipboardSettings().then((s) => setClipboardOff(!s.enabled)).catch(() => undefined);
    const timers: number[] = [];
    const onFocus = () => {
      void load();
      timers.push(window.setTimeout(() => void load(), 800), window.setTimeout(() => void load(), 2500));
    };
    window.addEventListener("focus", onFocus);
    const off = subscribe(events.historyUpdatePayload, () => void load());
    return () => {
      window.removeEventListener("focus", onFocus);
      for (const t of timers) window.clearTimeout(t);
      off();
    };
  }, [load]);

  useEffect(() => {
    if (!routed) return;
    setSelected(routed);
    setSearch("");
    setFilter("all");
  }, [routed]);

  const all = useMemo(() => list ?? [], [list]);
  const shown = useMemo(() => all.filter((s) => screenshotMatches(s, search, filter)), [all, search, filter]);
  const current = all.find((s) => s.path === selected || s.clipPath === selected) ?? null;

  useEffect(() => {
    if (status === "ready" && !current && shown.length > 0) setSelected(shown[0].path);
  }, [status, current, shown]);
  useEffect(() => {
    setNotice(null);
    setConfirm(false);
  }, [selected]);

  const showFlash = (text: string, ms: number) => {
    setFlash(text);
    window.setTimeout(() => setFlash((f) => (f === text ? null : f)), ms);
  };

  const run = async <T,>(s: Screenshot, call: () => Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>, failure: string): Promise<T | undefined> => {
    const r = await call().catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "ok") return r.data;
    if (r.error === "file-gone") {
      setGone((g) => new Set(g).add(s.path));
      return undefined;
    }
    console.error(failure, r.error);
    setNotice({ text: failure });
    return undefined;
  };

  const copy = async (s: Screenshot) => {
    const done = await run(s, () => commands.screenshotsCopy(s.path), "Couldn’t copy the screenshot. Try again.");
    if (done !== undefined) showFlash("Copied", 1600);
  };

  const togglePin = async (s: Screenshot) => {
    if (s.clipId === null) return;
    const want = !s.pinned;
    setList((l) => l && l.map((x) => (x.path === s.path ? { ...x, pinned: want } : x)));
    const r = await commands.clipboardSetPinned(s.clipId, want).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") {
      setList((l) => l && l.map((x) => (x.path === s.path ? { ...x, pinned: !want } : x)));
      setNotice({ text: "Couldn’t change the pin. Try again." });
    }
  };

  const remove = async (s: Screenshot) => {
    setConfirm(false);
    if (s.clipId === null) return;
    const r = await commands.clipboardDelete(s.clipId).catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") {
      setNotice({ text: "Couldn’t delete the screenshot. Try again." });
      return;
    }
    const next = neighbourAfterRemoval(shown, shown.findIndex((x) => x.path === s.path));
    setSelected(next?.path ?? null);
    setList((l) => l && l.filter((x) => x.path !== s.path));
  };

  const onGridKey = (e: KeyboardEvent) => {
    if (!grid.current || shown.length === 0) return;
    const i = Math.max(0, shown.findIndex((s) => s.path === current?.path));
    const tiles = Array.from(grid.current.querySelectorAll<HTMLElement>("[data-path]"));
    const centre = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    };
    let to = -1;
    if (large && e.key === " ") {
      e.preventDefault();
      setLarge(false);
      return;
    }
    if (e.key === "ArrowRight") to = Math.min(shown.length - 1, i + 1);
    else if (e.key === "ArrowLeft") to = Math.max(0, i - 1);
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = shown.length - 1;
    else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && tiles[i]) {
      const here = centre(tiles[i]);
      let best = -1;
      let bestScore = Infinity;
      tiles.forEach((t, k) => {
        const c = centre(t);
        const below = e.key === "ArrowDown" ? c.y > here.y + 4 : c.y < here.y - 4;
        if (!below) return;
        const score = Math.abs(c.y - here.y) * 4 + Math.abs(c.x - here.x);
        if (score < bestScore) {
          bestScore = score;
          best = k;
        }
      });
      to = best;
    } else if (e.key === "Enter" && current) {
      e.preventDefault();
      void copy(current);
      return;
    } else if (e.key === " ") {
      e.preventDefault();
      setLarge(true);
      return;
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && current && !window.getSelection()?.toString()) {
      e.preventDefault();
      void copy(current);
      return;
    }
    if (to >= 0) {
      e.preventDefault();
      setSelected(shown[to].path);
    }
  };

  if (status === "failed" && !list)
    return (
      <section className="lib-view">
        <h1>Screenshots</h1>
        <div className="lib-empty" role="alert">
          <h2>Couldn’t load your screenshots</h2>
          <p>Your files are untouched. Try again in a moment.</p>
          <button onClick={() => void load()}>Try again</button>
        </div>
      </section>
    );

  return (
    <section className="lib-view">
      <div className="lib-header">
        <h1>Screenshots</h1>
        <input className="lib-search" type="search" placeholder="Search screenshots" aria-label="Search screenshots" value={search} onChange={(e) => setSearch(e.target.value)} />
        <label className="lib-filter">
          Show
          <select value={filter} onChange={(e) => setFilter(e.target.value === "pinned" ? "pinned" : "all")}>
            <option value="all">All</option>
            <option value="pinned">Pinned</option>
          </select>
        </label>
      </div>
      {status === "loading" && !list ? (
        <p className="lib-dim">Loading…</p>
      ) : all.length === 0 ? (
        <div className="lib-empty">
          <h2>Your screenshots will live here</h2>
          <p>Every screenshot is kept, with the words in it searchable, so you can find it and copy it again.</p>
          <button className="primary" onClick={() => void commands.captureStart("screenshot")}>Take a screenshot</button>
          {clipboardOff && <p className="lib-hint">Screenshots you take while dictating show up here. One you copy with the screenshot key is kept in your clipboard history, which is turned off.</p>}
        </div>
      ) : (
        <div className="lib-split">
          <div className="lib-grid-wrap" tabIndex={0} onKeyDown={onGridKey} ref={grid} aria-label="Screenshots">
            {shown.length === 0 ? (
              filter === "pinned" && search.trim() === "" ? (
                <div className="lib-empty small">
                  <h2>No pinned screenshots</h2>
                  <p>Pin one and it stays until you unpin it.</p>
                  <button onClick={() => setFilter("all")}>Show all</button>
                </div>
              ) : (
                <div className="lib-empty small">
                  <h2>Nothing matches “{search.trim()}”</h2>
                  <p>Search looks at the words inside screenshots you copied, and at what you said while taking one.</p>
                  <button onClick={() => setSearch("")}>Clear search</button>
                </div>
              )
            ) : (
              groupByDay(shown, (s) => s.capturedAtMs).map((g) => (
                <div key={g.day} className="lib-day">
                  <h3>{g.day}</h3>
                  <div className="lib-grid">
                    {g.items.map((s) => (
                      <button
                        key={s.path}
                        data-path={s.path}
                        className={s.path === current?.path ? "lib-tile selected" : "lib-tile"}
                        aria-label={`Screenshot, ${new Date(s.capturedAtMs).toLocaleDateString(undefined, { dateStyle: "long" })} ${timeOfDay(s.capturedAtMs)}`}
                        onClick={() => setSelected(s.path)}
                        onDoubleClick={() => setLarge(true)}
                      >
                        {gone.has(s.path) ? <span className="lib-tile-gone">File missing</span> : <img src={fileUrl(s.thumb)} alt="" loading="lazy" />}
                        <span className="lib-tile-time">
                          {timeOfDay(s.capturedAtMs)}
                          {s.pinned && <span className="lib-pin"> · Pinned</span>}
                        </span>
                      </button>
                    ))}
                  </div>
                </div>
              ))
            )}
          </div>
          <div className="lib-pane" aria-label="Selected screenshot">
            {current && (
              <>
                <div className="lib-pane-head">
                  <h2>{heading(current.capturedAtMs)}</h2>
                </div>
                {gone.has(current.path) ? (
                  <div className="lib-broken">
                    <p>This screenshot’s file was moved or deleted.</p>
                    {current.clipId !== null && current.dictation === null && <button onClick={() => void remove(current)}>Remove from the list</button>}
                  </div>
                ) : (
                  <img className="lib-shot" src={fileUrl(current.path)} alt="Selected screenshot" onClick={() => setLarge(true)} />
                )}
                <div className="lib-actions">
                  <button className="primary" onClick={() => void copy(current)}>{flash === "Copied" ? "Copied" : "Copy"}</button>
                  <button
                    disabled={busy === "edit"}
                    onClick={async () => {
                      setBusy("edit");
                      await run(current, () => commands.screenshotsEdit(current.path), "Couldn’t open the editor. Try again.");
                      setBusy(null);
                    }}
                  >
                    {busy === "edit" ? "Opening the editor…" : "Edit"}
                  </button>
                  <button
                    title="Save a copy in Pictures › Screenshots"
                    onClick={async () => {
                      const to = await run(current, () => commands.screenshotsSave(current.path), "Couldn’t save the screenshot. Try again.");
                      if (to) setNotice({ text: `Saved to ${folderName(parentOf(to))}.`, savedPath: to });
                    }}
                  >
                    Save to Pictures
                  </button>
                  <button
                    onClick={async () => {
                      const to = await run(current, () => commands.screenshotsSaveAs(current.path), "Couldn’t save the screenshot. Try again.");
                      if (to) setNotice({ text: `Saved to ${folderName(parentOf(to))}.`, savedPath: to });
                    }}
                  >
                    Save as…
                  </button>
                  {current.clipId !== null && <button onClick={() => void togglePin(current)}>{current.pinned ? "Unpin" : "Pin"}</button>}
                  <button onClick={() => copyText(current.path).then(() => showFlash("Path copied", 1500)).catch(() => setNotice({ text: "Couldn’t copy the path. Try again." }))}>
                    {flash === "Path copied" ? "Path copied" : "Copy path"}
                  </button>
                  {current.clipId !== null && current.dictation === null && (
                    <button className="danger" onClick={() => setConfirm(true)}>
                      Delete…
                    </button>
                  )}
                </div>
                {notice && (
                  <p className={notice.savedPath ? "lib-notice lib-notice-done" : "lib-notice"} role="status">
                    {notice.text}
                  </p>
                )}
                {confirm && (
                  <div className="lib-confirm" role="alertdialog" aria-label="Delete this screenshot?">
                    <strong>Delete this screenshot?</strong>
                    <p>It is deleted from your clipboard history too. This can’t be undone.</p>
                    <button className="danger" onClick={() => void remove(current)}>
                      Delete screenshot
                    </button>
                    <button onClick={() => setConfirm(false)}>Cancel</button>
                  </div>
                )}
                {current.dictation && (
                  <div className="lib-said">
                    <h3>What you said</h3>
                    <blockquote>“{saidAround(current.dictation.text, current.dictation.n)}”</blockquote>
                    <button
                      className="link"
                      onClick={() =>
                        copyText(withoutMarkers(current.dictation?.text ?? ""))
                          .then(() => showFlash("Said copied", 1600))
                          .catch(() => setNotice({ text: "Couldn’t copy. Try again." }))
                      }
                    >
                      {flash === "Said copied" ? "Copied" : "Copy what was said"}
                    </button>
                    {onOpenDictation && (
                      <button className="link" onClick={() => onOpenDictation(current.dictation?.entryId ?? 0)}>
                        Open dictation
                      </button>
                    )}
                  </div>
                )}
                <dl className="lib-info" aria-label="Information">
                  <dt>Dimensions</dt>
                  <dd>
                    {current.width} × {current.height}
                  </dd>
                  <dt>Type</dt>
                  <dd>PNG image</dd>
                  <dt>Size</dt>
                  <dd>{sizeText(current.sizeBytes)}</dd>
                  {current.sourceName && (
                    <>
                      <dt>Source</dt>
                      <dd>{current.sourceName}</dd>
                    </>
                  )}
                  {current.dictation && (
                    <>
                      <dt>Dictation</dt>
                      <dd>Screenshot {current.dictation.n}</dd>
                    </>
                  )}
                </dl>
              </>
            )}
          </div>
        </div>
      )}
      {large && current && (
        <div
          className="lib-large"
          role="dialog"
          aria-label="Large view"
          tabIndex={-1}
          onClick={() => setLarge(false)}
          onKeyDown={(e) => {
            const i = shown.findIndex((s) => s.path === current.path);
            if (e.key === " " || e.key === "Escape") setLarge(false);
            else if (e.key === "ArrowRight" && shown[i + 1]) setSelected(shown[i + 1].path);
            else if (e.key === "ArrowLeft" && i > 0) setSelected(shown[i - 1].path);
          }}
          ref={(el) => el?.focus()}
        >
          <img src={fileUrl(current.path)} alt="Screenshot, larger" />
        </div>
      )}
    </section>
  );
}
