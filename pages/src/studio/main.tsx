// The recording editor's page (window `video_studio`). The native preview is drawn behind the page:
// the stage is left clear and its rectangle sent with `video_studio_preview_rect`. Every change of
// the edit is sent for the preview at once and saved 250 ms after the last change; versions, the
// transcript with struck words and corrections, export with progress and cancel, and the backdrop
// chooser work through the editor's commands and events.
import { StrictMode, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../bridge/commands";
import { subscribe } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import {
  GRADIENTS,
  MESHES,
  PICTURE_ENDINGS,
  backdropUrl,
  clipsFromStruck,
  correctWord,
  exportErrorText,
  firstEdit,
  formatTime,
  isStruck,
  ownBackdrop,
  pickedPath,
  shownWord,
  toggleStruck,
  wordStretch,
  type StudioData,
  type StudioExportDone,
  type StudioExportSpec,
  type StudioWallpaper,
} from "./logic";
import { errorText } from "../app/text";
import "./studio.css";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="row">
      <span>{label}</span>
      {children}
    </label>
  );
}

function Num(props: { value: number; step?: number; min?: number; max?: number; onChange: (v: number) => void }) {
  return (
    <input
      type="number"
      value={Number.isFinite(props.value) ? props.value : 0}
      step={props.step ?? 0.1}
      min={props.min}
      max={props.max}
      onChange={(e) => {
        const v = parseFloat(e.target.value);
        if (Number.isFinite(v)) props.onChange(v);
      }}
    />
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="panel-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function Studio() {
  const [data, setData] = useState<StudioData | null>(null);
  const [edit, setEdit] = useState<StudioExportSpec | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string>("");
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [hasEarlier, setHasEarlier] = useState(false);
  const [undo, setUndo] = useState<StudioExportSpec[]>([]);
  const [progress, setProgress] = useState<number | null>(null);
  const [card, setCard] = useState<StudioExportDone>(null);
  const [format, setFormat] = useState("mp4");
  const [size, setSize] = useState<number | null>(null);
  const [wallpapers, setWallpapers] = useState<StudioWallpaper[]>([]);
  // The small copy of the user's own backdrop picture, for its swatch.
  const [ownThumb, setOwnThumb] = useState<{ file: string; thumb: string } | null>(null);
  const [fonts, setFonts] = useState<string[]>([]);
  const [editing, setEditing] = useState<number | null>(null);
  // The stage as state, not a ref: it is drawn only once both the recording's data and its edit
  // are in, which can be a render after the data alone, and its rectangle must be sent then.
  const [stage, setStage] = useState<HTMLDivElement | null>(null);
  const saveTimer = useRef<number | undefined>(undefined);

  const load = useCallback(async () => {
    const d = await commands.videoStudioData();
    if (d.status === "error") {
      setError(d.error);
      return;
    }
    const sd = d.data;
    setData(sd);
    setDuration(sd.duration);
    setHasEarlier(sd.has_earlier_edit);
    if (sd.exporting) setProgress(0);
    let e = sd.saved ?? firstEdit(sd);
    const v = await commands.videoStudioTakeVersion();
    if (v.status === "ok" && v.data) {
      const version = v.data;
      setUndo([e]);
      e = version.style;
      setHasEarlier(version.has_earlier_edit);
    } else if (v.status === "error") {
      setStatus(v.error);
    }
    setEdit(e);
  }, []);

  useEffect(() => {
    void load();
    void commands.videoStudioFonts().then(setFonts);
    void commands.videoStudioWallpapers().then(setWallpapers);
    const offs = [
      subscribe("video-studio-preview", (e) => {
        const p = e ?? {};
        if (p.type === "time") {
          if (typeof p.t === "number") setTime(p.t);
          // The player stops by itself at the end: the button follows it.
          if (typeof p.playing === "boolean") setPlaying(p.playing);
        }
        if (p.type === "ready") {
          if (typeof p.duration === "number") setDuration(p.duration);
          // Marks that the preview shows the recording, for people's tools and tests alike.
          document.body.dataset.preview = "ready";
        }
        if (p.type === "error" && typeof p.message === "string") setStatus(p.message);
      }),
      subscribe("video-studio-progress", (e) => setProgress(e ?? 0)),
      subscribe("video-studio-done", (e) => {
        setProgress(null);
        setCard(e);
        setStatus(e ? `Exported to ${e.path}` : "Exported");
      }),
      subscribe("video-studio-error", (e) => {
        setProgress(null);
        setStatus(exportErrorText(e));
      }),
      subscribe("video-studio-open", () => void load()),
      subscribe("video-studio-words", () => void load()),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, [load]);

  // The stage's rectangle goes to the native preview behind the page.
  useEffect(() => {
    const el = stage;
    if (!el) return;
    const send = () => {
      const r = el.getBoundingClientRect();
      void commands.videoStudioPreviewRect(r.x, r.y, r.width, r.height, 10);
    };
    send();
    const ro = new ResizeObserver(send);
    ro.observe(el);
    window.addEventListener("resize", send);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", send);
    };
  }, [stage, data]);

  // Every change: the preview at once, the saved edit 250 ms after the last change.
  useEffect(() => {
    if (!edit) return;
    void commands.videoStudioPreview(edit).then((r) => {
      if (r.status === "error") setStatus(r.error);
    });
    window.clearTimeout(saveTimer.current);
    saveTimer.current = window.setTimeout(() => {
      void commands.videoStudioSave(edit).then((r) => setStatus(r.status === "error" ? r.error : "Saved"));
    }, 250);
  }, [edit]);

  const change = (f: (e: StudioExportSpec) => StudioExportSpec) => {
    if (!edit) return;
    setUndo((u) => [...u.slice(-49), edit]);
    setEdit(f(edit));
  };
  const set = <K extends keyof StudioExportSpec>(key: K, value: StudioExportSpec[K]) =>
    change((e) => ({ ...e, [key]: value }));

  // A picture of the user's own: checked and copied small for its swatch first, so a file that is
  // no picture says so and leaves the backdrop as it was.
  const choosePicture = async () => {
    let picked: unknown;
    try {
      picked = await invoke<string | string[] | null>("plugin:dialog|open", {
        options: {
          title: "Choose a picture for the backdrop",
          multiple: false,
          directory: false,
          filters: [{ name: "Pictures", extensions: PICTURE_ENDINGS }],
        },
      });
    } catch (e) {
      setStatus(`The file chooser did not open: ${errorText(e)}`);
      return;
    }
    const file = pickedPath(picked);
    if (!file) return;
    const copy = await commands.backdropPicture(file, 240);
    if (copy.status === "error") {
      setStatus(copy.error);
      return;
    }
    setOwnThumb({ file, thumb: copy.data });
    change((e) => ({ ...e, background_kind: "image", background_file: file, background_blobs: null }));
  };

  const own = edit ? ownBackdrop(edit, wallpapers) : null;
  // An edit saved on a picture of the user's own shows it in its swatch when it opens again.
  useEffect(() => {
    if (!own || ownThumb?.file === own) return;
    let live = true;
    void commands.backdropPicture(own, 240).then((r) => {
      if (live && r.status === "ok") setOwnThumb({ file: own, thumb: r.data });
    });
    return () => {
      live = false;
    };
  }, [own, ownThumb]);

  if (error) return <div className="studio-error">{error}</div>;
  if (!data || !edit) return <div className="studio-loading">Opening the recording…</div>;

  const words = data.words;
  const struckWord = (i: number) => isStruck(edit.struck, wordStretch(words, i, duration));
  const toggleWord = (i: number) => {
    const [a, b] = wordStretch(words, i, duration);
    change((e) => {
      const struck = toggleStruck(e.struck, a, b);
      return { ...e, struck, clips: clipsFromStruck(struck, duration) };
    });
  };

  return (
    <div className="studio">
      <header className="studio-bar">
        <strong className="studio-title">{data.path.split("/").pop()}</strong>
        <button disabled={undo.length === 0} onClick={() => {
          const prev = undo[undo.length - 1];
          setUndo(undo.slice(0, -1));
          setEdit(prev);
        }}>Undo</button>
        {hasEarlier && (
          <button onClick={async () => {
            const r = await commands.videoStudioBackToEarlier();
            if (r.status === "error") setStatus(r.error);
            else if (r.data) {
              const v = r.data;
              setEdit(v.style);
              setHasEarlier(v.has_earlier_edit);
            }
          }}>Back to earlier edit</button>
        )}
        <span className="spacer" />
        <select value={format} onChange={(e) => setFormat(e.target.value)}>
          <option value="mp4">MP4</option>
          <option value="gif">GIF</option>
        </select>
        <select value={size ?? ""} onChange={(e) => setSize(e.target.value ? Number(e.target.value) : null)}>
          <option value="">Full size</option>
          <option value="1080">1080p</option>
          <option value="720">720p</option>
          <option value="480">480p</option>
        </select>
        {progress === null ? (
          <button className="primary" onClick={async () => {
            setCard(null);
            const r = await commands.videoStudioExport(edit, { format, size });
            if (r.status === "error") setStatus(r.error);
            else setProgress(0);
          }}>Export</button>
        ) : (
          <span className="progress">
            <progress max={1} value={progress} /> {Math.round(progress * 100)}%
            <button onClick={() => void commands.videoStudioCancelExport()}>Cancel</button>
          </span>
        )}
        <button onClick={() => void commands.videoStudioClose()}>Close</button>
      </header>

      <main className="studio-main">
        <div className="stage-column">
          <div className="stage" ref={setStage} />
          <div className="transport">
            <button onClick={() => {
              if (playing) void commands.videoStudioPause();
              else void commands.videoStudioPlay();
              setPlaying(!playing);
            }}>{playing ? "Pause" : "Play"}</button>
            <input type="range" min={0} max={duration || 1} step={0.01} value={time}
              onChange={(e) => {
                const t = Number(e.target.value);
                setTime(t);
                void commands.videoStudioSeek(t);
              }} />
            <span className="clock">{formatTime(time)} / {formatTime(duration)}</span>
          </div>
          <div className="transcript">
            <h3>Transcript {data.transcribing && <em>(being written…)</em>}</h3>
            {words.length === 0 && !data.transcribing && <p className="muted">No words with times for this recording.</p>}
            <p>
              {words.map((w, i) =>
                editing === i ? (
                  <input key={i} className="word-edit" autoFocus defaultValue={shownWord(edit.corrections, i, w.text)}
                    onBlur={(e) => {
                      set("corrections", correctWord(edit.corrections, i, w.text, e.target.value));
                      setEditing(null);
                    }}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                    }} />
                ) : (
                  <span key={i} title="Click to strike, double-click to correct"
                    className={"word" + (struckWord(i) ? " struck" : "") + (shownWord(edit.corrections, i, w.text) !== w.text ? " corrected" : "")}
                    onClick={() => toggleWord(i)} onDoubleClick={() => setEditing(i)}>
                    {shownWord(edit.corrections, i, w.text)}{" "}
                  </span>
                ),
              )}
            </p>
          </div>
          {card && (
            <div className="export-card">
              <span>{card.path.split("/").pop()}</span>
              <button onClick={async () => { const r = await commands.videoStudioCopyExport(); setStatus(r.status === "error" ? r.error : "Copied"); }}>Copy</button>
              <button onClick={async () => { const r = await commands.videoStudioRevealExport(); if (r.status === "error") setStatus(r.error); }}>Show in folder</button>
              <button onClick={async () => { const r = await commands.videoStudioSaveExportAs(); if (r.status === "error") setStatus(r.error); else if (r.data) setStatus("Saved a copy"); }}>Save as…</button>
            </div>
          )}
          <div className="status">{status}</div>
        </div>

        <aside className="studio-panel">
          <Section title="Backdrop">
            <div className="swatches">
              {GRADIENTS.map((g, i) => (
                <button key={i} className="swatch" style={{ background: `linear-gradient(160deg, ${g.join(", ")})` }}
                  onClick={() => change((e) => ({ ...e, background_kind: "gradient", background_colors: g, background_file: null, background_blobs: null }))} />
              ))}
              {MESHES.map((m, i) => (
                <button key={"m" + i} className="swatch" style={{ background: m.colors[0] }} title="Mesh"
                  onClick={() => change((e) => ({ ...e, background_kind: "mesh", background_colors: m.colors, background_blobs: m.blobs }))} />
              ))}
              {wallpapers.map((w) => (
                <button key={w.path} className="swatch" title={w.name} style={{ backgroundImage: `url("${backdropUrl(w.thumb)}")`, backgroundSize: "cover" }}
                  onClick={() => change((e) => ({ ...e, background_kind: "image", background_file: w.path }))} />
              ))}
              {own && (
                <button className="swatch own chosen" title={own.split("/").pop()}
                  style={ownThumb?.file === own ? { backgroundImage: `url("${backdropUrl(ownThumb.thumb)}")`, backgroundSize: "cover" } : undefined} />
              )}
            </div>
            <button className="choose-picture" onClick={() => void choosePicture()}>Picture…</button>
            <Row label="Kind">
              <select value={edit.background_kind} onChange={(e) => set("background_kind", e.target.value)}>
                <option value="gradient">Gradient</option>
                <option value="color">Colour</option>
                <option value="mesh">Mesh</option>
                <option value="image">Picture</option>
              </select>
            </Row>
            <Row label="Colour">
              <input type="color" value={edit.background_colors[0] ?? "#000000"}
                onChange={(e) => set("background_colors", [e.target.value, ...edit.background_colors.slice(1)])} />
            </Row>
            <Row label="Angle"><Num value={edit.background_angle} step={5} onChange={(v) => set("background_angle", v)} /></Row>
            <Row label="Padding"><Num value={edit.padding} step={0.01} min={0} max={0.4} onChange={(v) => set("padding", v)} /></Row>
            <Row label="Corners"><Num value={edit.corner_radius} step={1} min={0} onChange={(v) => set("corner_radius", v)} /></Row>
            <Row label="Shadow"><Num value={edit.shadow} step={0.1} min={0} max={1} onChange={(v) => set("shadow", v)} /></Row>
            <Row label="Shape">
              <select value={edit.shape ?? ""} onChange={(e) => set("shape", e.target.value || null)}>
                <option value="">As recorded</option>
                <option value="wide">Wide 16:9</option>
                <option value="vertical">Vertical 9:16</option>
                <option value="square">Square</option>
                <option value="classic">Classic 4:3</option>
                <option value="tall">Tall 3:4</option>
              </select>
            </Row>
          </Section>

          <Section title="Zooms">
            <Row label="Follow the pointer"><input type="checkbox" checked={edit.follow} onChange={(e) => set("follow", e.target.checked)} /></Row>
            <Row label="Click ripples"><input type="checkbox" checked={edit.ripples} onChange={(e) => set("ripples", e.target.checked)} /></Row>
            {edit.zooms.map((z, i) => (
              <div key={i} className="item">
                <Num value={z.start} onChange={(v) => set("zooms", edit.zooms.map((k, j) => (j === i ? { ...k, start: v } : k)))} />
                <Num value={z.end} onChange={(v) => set("zooms", edit.zooms.map((k, j) => (j === i ? { ...k, end: v } : k)))} />
                <Num value={z.level} step={0.25} onChange={(v) => set("zooms", edit.zooms.map((k, j) => (j === i ? { ...k, level: v } : k)))} />
                <select title="Follow" value={z.follow === true ? "yes" : z.follow === false ? "no" : ""}
                  onChange={(e) => set("zooms", edit.zooms.map((k, j) => (j === i ? { ...k, follow: e.target.value === "" ? null : e.target.value === "yes" } : k)))}>
                  <option value="">As set</option><option value="yes">Follow</option><option value="no">Stay</option>
                </select>
                <button onClick={() => set("zooms", edit.zooms.filter((_, j) => j !== i))}>✕</button>
              </div>
            ))}
            <button onClick={() => set("zooms", [...edit.zooms, { start: time, end: time + 3, level: 2, x: data.width / 2, y: data.height / 2 }])}>Add zoom here</button>
          </Section>

          <Section title="Clips">
            {edit.clips.map((c, i) => (
              <div key={i} className="item">
                <Num value={c.start} onChange={(v) => set("clips", edit.clips.map((k, j) => (j === i ? { ...k, start: v } : k)))} />
                <Num value={c.end} onChange={(v) => set("clips", edit.clips.map((k, j) => (j === i ? { ...k, end: v } : k)))} />
                <Num value={c.speed} step={0.25} onChange={(v) => set("clips", edit.clips.map((k, j) => (j === i ? { ...k, speed: v } : k)))} />
                <button onClick={() => set("clips", edit.clips.filter((_, j) => j !== i))}>✕</button>
              </div>
            ))}
            <button onClick={() => set("clips", [...edit.clips, { start: 0, end: duration, speed: 1 }])}>Add clip</button>
          </Section>

          <Section title="Pointer and sound">
            <Row label="Drawn pointer">
              <input type="checkbox" disabled={!data.can_draw_pointer} checked={!!edit.pointer}
                onChange={(e) => set("pointer", e.target.checked ? { size: 1, smooth: true } : null)} />
            </Row>
            {edit.pointer && (
              <>
                <Row label="Size"><Num value={edit.pointer.size} onChange={(v) => set("pointer", { ...edit.pointer!, size: v })} /></Row>
                <Row label="Glide"><input type="checkbox" checked={edit.pointer.smooth} onChange={(e) => set("pointer", { ...edit.pointer!, smooth: e.target.checked })} /></Row>
              </>
            )}
            <Row label="Set levels">
              <input type="checkbox" checked={!!edit.sound} onChange={(e) => set("sound", e.target.checked ? { microphone: 0, computer: 0, mute: false } : null)} />
            </Row>
            {edit.sound && (
              <>
                <Row label="Microphone dB"><Num value={edit.sound.microphone} step={1} onChange={(v) => set("sound", { ...edit.sound!, microphone: v })} /></Row>
                {data.has_computer_sound && <Row label="Computer dB"><Num value={edit.sound.computer} step={1} onChange={(v) => set("sound", { ...edit.sound!, computer: v })} /></Row>}
                <Row label="Mute"><input type="checkbox" checked={edit.sound.mute} onChange={(e) => set("sound", { ...edit.sound!, mute: e.target.checked })} /></Row>
              </>
            )}
          </Section>

          <Section title="Captions">
            <Row label="Show captions">
              <input type="checkbox" checked={!!edit.captions}
                onChange={(e) => set("captions", e.target.checked ? { size: 1, position: "bottom", highlight: true, look: "box", color: null, font: null } : null)} />
            </Row>
            {edit.captions && (
              <>
                <Row label="Size"><Num value={edit.captions.size} onChange={(v) => set("captions", { ...edit.captions!, size: v })} /></Row>
                <Row label="Position">
                  <select value={edit.captions.position} onChange={(e) => set("captions", { ...edit.captions!, position: e.target.value })}>
                    <option value="bottom">Bottom</option><option value="middle">Middle</option><option value="top">Top</option>
                  </select>
                </Row>
                <Row label="Look">
                  <select value={edit.captions.look} onChange={(e) => set("captions", { ...edit.captions!, look: e.target.value })}>
                    <option value="box">Box</option><option value="pill">Pill</option><option value="outline">Outline</option><option value="subtitle">Subtitle</option>
                  </select>
                </Row>
                <Row label="Highlight"><input type="checkbox" checked={edit.captions.highlight} onChange={(e) => set("captions", { ...edit.captions!, highlight: e.target.checked })} /></Row>
                <Row label="Colour"><input type="color" value={edit.captions.color ?? "#FFD400"} onChange={(e) => set("captions", { ...edit.captions!, color: e.target.value })} /></Row>
                <Row label="Font">
                  <select value={edit.captions.font ?? ""} onChange={(e) => set("captions", { ...edit.captions!, font: e.target.value || null })}>
                    <option value="">System</option>
                    {fonts.map((f) => <option key={f} value={f}>{f}</option>)}
                  </select>
                </Row>
              </>
            )}
            <Row label="Key labels">
              <input type="checkbox" disabled={!data.has_keys} checked={!!edit.keys} onChange={(e) => set("keys", e.target.checked ? { size: 1 } : null)} />
            </Row>
            {edit.keys && <Row label="Label size"><Num value={edit.keys.size} onChange={(v) => set("keys", { size: v })} /></Row>}
          </Section>

          <Section title="Areas and texts">
            {edit.areas.map((a, i) => (
              <div key={i} className="item">
                <select value={a.kind} onChange={(e) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, kind: e.target.value } : k)))}>
                  <option value="blur">Blur</option><option value="pixelate">Pixelate</option><option value="spotlight">Spotlight</option>
                </select>
                <Num value={a.x} step={10} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, x: v } : k)))} />
                <Num value={a.y} step={10} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, y: v } : k)))} />
                <Num value={a.width} step={10} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, width: v } : k)))} />
                <Num value={a.height} step={10} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, height: v } : k)))} />
                {a.kind === "spotlight" ? (
                  <Num value={a.darkness} step={0.1} min={0} max={1} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, darkness: v } : k)))} />
                ) : (
                  <Num value={a.amount} step={1} min={2} max={40} onChange={(v) => set("areas", edit.areas.map((k, j) => (j === i ? { ...k, amount: v } : k)))} />
                )}
                <button onClick={() => set("areas", edit.areas.filter((_, j) => j !== i))}>✕</button>
              </div>
            ))}
            <button onClick={() => set("areas", [...edit.areas, { kind: "blur", x: data.width / 4, y: data.height / 4, width: data.width / 4, height: data.height / 4, amount: 8, darkness: 0.5 }])}>Add area</button>
            {edit.texts.map((t, i) => (
              <div key={i} className="item">
                <input value={t.text} onChange={(e) => set("texts", edit.texts.map((k, j) => (j === i ? { ...k, text: e.target.value } : k)))} />
                <Num value={t.size} step={0.1} onChange={(v) => set("texts", edit.texts.map((k, j) => (j === i ? { ...k, size: v } : k)))} />
                <select value={t.look} onChange={(e) => set("texts", edit.texts.map((k, j) => (j === i ? { ...k, look: e.target.value } : k)))}>
                  <option value="tag">Tag</option><option value="dark">Dark</option><option value="outline">Outline</option>
                </select>
                <button onClick={() => set("texts", edit.texts.filter((_, j) => j !== i))}>✕</button>
              </div>
            ))}
            <button onClick={() => set("texts", [...edit.texts, { kind: "title", text: "Title", look: "tag", x: 0.5, y: 0.12, size: 1 }])}>Add title</button>
          </Section>

          {data.has_camera && (
            <Section title="Camera">
              <Row label="Show the camera">
                <input type="checkbox" checked={!!edit.camera}
                  onChange={(e) => set("camera", e.target.checked ? { shape: data.camera_place?.shape === "rounded" ? "rounded" : "circle", size: 0.26, corner: "bottom-right", mirror: false, x: data.camera_place?.x ?? null, y: data.camera_place?.y ?? null } : null)} />
              </Row>
              {edit.camera && (
                <>
                  <Row label="Shape">
                    <select value={edit.camera.shape} onChange={(e) => set("camera", { ...edit.camera!, shape: e.target.value })}>
                      <option value="circle">Circle</option><option value="rounded">Rounded</option>
                    </select>
                  </Row>
                  <Row label="Size"><Num value={edit.camera.size} step={0.02} min={0.12} max={0.6} onChange={(v) => set("camera", { ...edit.camera!, size: v })} /></Row>
                  <Row label="Corner">
                    <select value={edit.camera.corner} onChange={(e) => set("camera", { ...edit.camera!, corner: e.target.value, x: null, y: null })}>
                      <option value="bottom-right">Bottom right</option><option value="bottom-left">Bottom left</option>
                      <option value="top-right">Top right</option><option value="top-left">Top left</option>
                    </select>
                  </Row>
                  <Row label="Mirror"><input type="checkbox" checked={edit.camera.mirror} onChange={(e) => set("camera", { ...edit.camera!, mirror: e.target.checked })} /></Row>
                </>
              )}
            </Section>
          )}
        </aside>
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Studio />
  </StrictMode>,
);
