// The clip list and the clip preview, shared by the paste panel and the main window's Clipboard
// view: the kind tabs, one row per clip (icon or thumbnail, summary, source and time, pin), and the
// selected clip shown whole. The rules live in ./logic.
import type { ReactNode } from "react";
import type { Clip, ClipKind, PanelData } from "../bridge/commands";
import { KIND_LABELS, agoText, bytesText, clipFileUrl, swatch, tabs } from "./logic";
import "./clipboard.css";

// Small line drawings: the fonts of a desktop do not all have pictographs.
function svg(path: string) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d={path} />
    </svg>
  );
}
const KIND_MARK: Record<ClipKind, ReactNode> = {
  text: "Aa",
  link: svg("M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"),
  code: "</>",
  color: "#",
  image: svg("M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4"),
  files: svg("M6 3h8l4 4v14H6zM14 3v4h4"),
  video: svg("M5 4l14 8-14 8z"),
  dictation: svg("M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3"),
};

export function KindTabs({
  data,
  kind,
  onKind,
}: {
  data: PanelData | null;
  kind: ClipKind | null;
  onKind: (k: ClipKind | null) => void;
}) {
  return (
    <div className="clip-tabs" role="tablist">
      {tabs(data, kind).map((t) => (
        <button
          key={t.kind ?? "all"}
          role="tab"
          aria-selected={t.kind === kind}
          className={`clip-tab${t.kind === kind ? " active" : ""}`}
          data-testid={`tab-${t.kind ?? "all"}`}
          onClick={() => onKind(t.kind)}
        >
          {t.label}
          <span className="clip-tab-count">{t.count}</span>
        </button>
      ))}
    </div>
  );
}

function Leading({ clip, icons }: { clip: Clip; icons: Record<string, string> }) {
  const thumb = clipFileUrl(clip.thumbPath ?? clip.imagePath);
  if (thumb) return <img className="clip-thumb" src={thumb} alt="" />;
  const colour = swatch(clip);
  if (colour) return <span className="clip-swatch" style={{ background: colour }} />;
  const icon = clip.sourceApp ? clipFileUrl(icons[clip.sourceApp]) : null;
  return (
    <span className={`clip-mark kind-${clip.kind}`}>
      {KIND_MARK[clip.kind]}
      {icon && <img className="clip-app-icon" src={icon} alt="" />}
    </span>
  );
}

export function ClipRows({
  data,
  selected,
  onSelect,
  onActivate,
  onPin,
  now,
}: {
  data: PanelData | null;
  selected: number;
  onSelect: (index: number) => void;
  onActivate: (clip: Clip, plain: boolean) => void;
  onPin: (clip: Clip) => void;
  now: number;
}) {
  const clips = data?.clips ?? [];
  if (clips.length === 0) return <div className="clip-empty">No clips to show.</div>;
  return (
    <ul className="clip-rows" role="listbox">
      {clips.map((c, i) => (
        <li
          key={c.id}
          role="option"
          aria-selected={i === selected}
          className={`clip-row${i === selected ? " selected" : ""}${c.fileMissing ? " missing" : ""}`}
          data-testid="clip-row"
          data-clip-id={c.id}
          onMouseDown={() => onSelect(i)}
          onDoubleClick={(e) => onActivate(c, e.shiftKey)}
          ref={(el) => {
            if (el && i === selected) el.scrollIntoView({ block: "nearest" });
          }}
        >
          <Leading clip={c} icons={data?.appIcons ?? {}} />
          <span className="clip-body">
            <span className="clip-preview">{c.preview || KIND_LABELS[c.kind]}</span>
            <span className="clip-meta">
              {KIND_LABELS[c.kind]}
              {c.sourceName ? ` · ${c.sourceName}` : ""} · {agoText(c.copiedAt, now)}
              {c.fileMissing ? " · file moved or deleted" : ""}
            </span>
          </span>
          {i < 9 && <span className="clip-slot">{i + 1}</span>}
          <button
            className={`clip-pin${c.pinned ? " on" : ""}`}
            title={c.pinned ? "Unpin" : "Pin: never swept"}
            aria-label={c.pinned ? "Unpin" : "Pin"}
            onMouseDown={(e) => e.stopPropagation()}
            onClick={() => onPin(c)}
          >
            {c.pinned ? "★" : "☆"}
          </button>
        </li>
      ))}
    </ul>
  );
}

export function ClipPreview({ clip, children }: { clip: Clip | null; children?: ReactNode }) {
  if (!clip) return <div className="clip-preview-pane empty">Pick a clip to see it whole.</div>;
  const picture = clipFileUrl(clip.imagePath ?? clip.thumbPath);
  const colour = swatch(clip);
  return (
    <div className="clip-preview-pane" data-testid="clip-preview">
      {picture && <img className="clip-picture" src={picture} alt="" />}
      {colour && <div className="clip-big-swatch" style={{ background: colour }} />}
      {(clip.kind === "files" || clip.kind === "video") && (
        <ul className="clip-files">
          {clip.filePaths.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
      {clip.text && clip.kind !== "files" && (
        <pre className={`clip-text${clip.kind === "code" ? " code" : ""}`}>{clip.text}</pre>
      )}
      <div className="clip-facts">
        {KIND_LABELS[clip.kind]}
        {clip.sizeBytes > 0 ? ` · ${bytesText(clip.sizeBytes)}` : ""}
        {clip.pasteCount > 0 ? ` · pasted ${clip.pasteCount}×` : ""}
        {clip.pinned ? " · pinned" : ""}
      </div>
      {children}
    </div>
  );
}
