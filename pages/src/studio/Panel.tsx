// The editor's side panel, one section each: the backdrop (gradients, meshes, pictures, a picture
// of the user's own, its kind, colour, angle, padding, corners, shadow and shape), the zooms, the
// clips, the drawn pointer and the sound levels, the captions and key labels, the hidden or lit
// areas and the titles, and the camera.
import type { ReactNode } from "react";
import { GRADIENTS, MESHES, backdropUrl, type StudioData, type StudioExportSpec } from "./logic";
import type { Studio } from "./useStudio";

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

type Set = <K extends keyof StudioExportSpec>(key: K, value: StudioExportSpec[K]) => void;

interface SectionProps {
  studio: Studio;
  edit: StudioExportSpec;
  data: StudioData;
  set: Set;
}

// The list `items` with item `i` changed by `f`.
function replaced<T>(items: T[], i: number, f: (item: T) => T): T[] {
  return items.map((k, j) => (j === i ? f(k) : k));
}

function Backdrop({ studio, edit, set }: SectionProps) {
  const { change, wallpapers, swatch } = studio;
  const { own, thumb } = swatch;
  return (
    <Section title="Backdrop">
      <div className="swatches">
        {GRADIENTS.map((g, i) => (
          <button
            key={i}
            className="swatch"
            style={{ background: `linear-gradient(160deg, ${g.join(", ")})` }}
            onClick={() => change((e) => ({ ...e, background_kind: "gradient", background_colors: g, background_file: null, background_blobs: null }))}
          />
        ))}
        {MESHES.map((m, i) => (
          <button
            key={"m" + i}
            className="swatch"
            style={{ background: m.colors[0] }}
            title="Mesh"
            onClick={() => change((e) => ({ ...e, background_kind: "mesh", background_colors: m.colors, background_blobs: m.blobs }))}
          />
        ))}
        {wallpapers.map((w) => (
          <button
            key={w.path}
            className="swatch"
            title={w.name}
            style={{ backgroundImage: `url("${backdropUrl(w.thumb)}")`, backgroundSize: "cover" }}
            onClick={() => change((e) => ({ ...e, background_kind: "image", background_file: w.path }))}
          />
        ))}
        {own && (
          <button
            className="swatch own chosen"
            title={own.split("/").pop()}
            style={thumb ? { backgroundImage: `url("${backdropUrl(thumb.thumb)}")`, backgroundSize: "cover" } : undefined}
          />
        )}
      </div>
      <button className="choose-picture" onClick={() => void studio.choosePicture()}>
        Picture…
      </button>
      <Row label="Kind">
        <select value={edit.background_kind} onChange={(e) => set("background_kind", e.target.value)}>
          <option value="gradient">Gradient</option>
          <option value="color">Colour</option>
          <option value="mesh">Mesh</option>
          <option value="image">Picture</option>
        </select>
      </Row>
      <Row label="Colour">
        <input
          type="color"
          value={edit.background_colors[0] ?? "#000000"}
          onChange={(e) => set("background_colors", [e.target.value, ...edit.background_colors.slice(1)])}
        />
      </Row>
      <Row label="Angle">
        <Num value={edit.background_angle} step={5} onChange={(v) => set("background_angle", v)} />
      </Row>
      <Row label="Padding">
        <Num value={edit.padding} step={0.01} min={0} max={0.4} onChange={(v) => set("padding", v)} />
      </Row>
      <Row label="Corners">
        <Num value={edit.corner_radius} step={1} min={0} onChange={(v) => set("corner_radius", v)} />
      </Row>
      <Row label="Shadow">
        <Num value={edit.shadow} step={0.1} min={0} max={1} onChange={(v) => set("shadow", v)} />
      </Row>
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
  );
}

function Zooms({ studio, edit, data, set }: SectionProps) {
  const { time } = studio.s;
  const zoom = (i: number, f: (z: StudioExportSpec["zooms"][number]) => StudioExportSpec["zooms"][number]) => set("zooms", replaced(edit.zooms, i, f));
  return (
    <Section title="Zooms">
      <Row label="Follow the pointer">
        <input type="checkbox" checked={edit.follow} onChange={(e) => set("follow", e.target.checked)} />
      </Row>
      <Row label="Click ripples">
        <input type="checkbox" checked={edit.ripples} onChange={(e) => set("ripples", e.target.checked)} />
      </Row>
      {edit.zooms.map((z, i) => (
        <div key={i} className="item">
          <Num value={z.start} onChange={(v) => zoom(i, (k) => ({ ...k, start: v }))} />
          <Num value={z.end} onChange={(v) => zoom(i, (k) => ({ ...k, end: v }))} />
          <Num value={z.level} step={0.25} onChange={(v) => zoom(i, (k) => ({ ...k, level: v }))} />
          <select
            title="Follow"
            value={z.follow === true ? "yes" : z.follow === false ? "no" : ""}
            onChange={(e) => {
              const v = e.target.value;
              zoom(i, (k) => ({ ...k, follow: v === "" ? null : v === "yes" }));
            }}
          >
            <option value="">As set</option>
            <option value="yes">Follow</option>
            <option value="no">Stay</option>
          </select>
          <button onClick={() => set("zooms", edit.zooms.filter((_, j) => j !== i))}>✕</button>
        </div>
      ))}
      <button onClick={() => set("zooms", [...edit.zooms, { start: time, end: time + 3, level: 2, x: data.width / 2, y: data.height / 2 }])}>Add zoom here</button>
    </Section>
  );
}

function Clips({ studio, edit, set }: SectionProps) {
  const clip = (i: number, f: (c: StudioExportSpec["clips"][number]) => StudioExportSpec["clips"][number]) => set("clips", replaced(edit.clips, i, f));
  return (
    <Section title="Clips">
      {edit.clips.map((c, i) => (
        <div key={i} className="item">
          <Num value={c.start} onChange={(v) => clip(i, (k) => ({ ...k, start: v }))} />
          <Num value={c.end} onChange={(v) => clip(i, (k) => ({ ...k, end: v }))} />
          <Num value={c.speed} step={0.25} onChange={(v) => clip(i, (k) => ({ ...k, speed: v }))} />
          <button onClick={() => set("clips", edit.clips.filter((_, j) => j !== i))}>✕</button>
        </div>
      ))}
      <button onClick={() => set("clips", [...edit.clips, { start: 0, end: studio.s.duration, speed: 1 }])}>Add clip</button>
    </Section>
  );
}

function PointerAndSound({ edit, data, set }: SectionProps) {
  const { pointer, sound } = edit;
  return (
    <Section title="Pointer and sound">
      <Row label="Drawn pointer">
        <input
          type="checkbox"
          disabled={!data.can_draw_pointer}
          checked={!!pointer}
          onChange={(e) => set("pointer", e.target.checked ? { size: 1, smooth: true } : null)}
        />
      </Row>
      {pointer && (
        <>
          <Row label="Size">
            <Num value={pointer.size} onChange={(v) => set("pointer", { ...pointer, size: v })} />
          </Row>
          <Row label="Glide">
            <input type="checkbox" checked={pointer.smooth} onChange={(e) => set("pointer", { ...pointer, smooth: e.target.checked })} />
          </Row>
        </>
      )}
      <Row label="Set levels">
        <input type="checkbox" checked={!!sound} onChange={(e) => set("sound", e.target.checked ? { microphone: 0, computer: 0, mute: false } : null)} />
      </Row>
      {sound && (
        <>
          <Row label="Microphone dB">
            <Num value={sound.microphone} step={1} onChange={(v) => set("sound", { ...sound, microphone: v })} />
          </Row>
          {data.has_computer_sound && (
            <Row label="Computer dB">
              <Num value={sound.computer} step={1} onChange={(v) => set("sound", { ...sound, computer: v })} />
            </Row>
          )}
          <Row label="Mute">
            <input type="checkbox" checked={sound.mute} onChange={(e) => set("sound", { ...sound, mute: e.target.checked })} />
          </Row>
        </>
      )}
    </Section>
  );
}

function Captions({ studio, edit, data, set }: SectionProps) {
  const { captions, keys } = edit;
  return (
    <Section title="Captions">
      <Row label="Show captions">
        <input
          type="checkbox"
          checked={!!captions}
          onChange={(e) => set("captions", e.target.checked ? { size: 1, position: "bottom", highlight: true, look: "box", color: null, font: null } : null)}
        />
      </Row>
      {captions && (
        <>
          <Row label="Size">
            <Num value={captions.size} onChange={(v) => set("captions", { ...captions, size: v })} />
          </Row>
          <Row label="Position">
            <select value={captions.position} onChange={(e) => set("captions", { ...captions, position: e.target.value })}>
              <option value="bottom">Bottom</option>
              <option value="middle">Middle</option>
              <option value="top">Top</option>
            </select>
          </Row>
          <Row label="Look">
            <select value={captions.look} onChange={(e) => set("captions", { ...captions, look: e.target.value })}>
              <option value="box">Box</option>
              <option value="pill">Pill</option>
              <option value="outline">Outline</option>
              <option value="subtitle">Subtitle</option>
            </select>
          </Row>
          <Row label="Highlight">
            <input type="checkbox" checked={captions.highlight} onChange={(e) => set("captions", { ...captions, highlight: e.target.checked })} />
          </Row>
          <Row label="Colour">
            <input type="color" value={captions.color ?? "#FFD400"} onChange={(e) => set("captions", { ...captions, color: e.target.value })} />
          </Row>
          <Row label="Font">
            <select value={captions.font ?? ""} onChange={(e) => set("captions", { ...captions, font: e.target.value || null })}>
              <option value="">System</option>
              {studio.fonts.map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
          </Row>
        </>
      )}
      <Row label="Key labels">
        <input type="checkbox" disabled={!data.has_keys} checked={!!keys} onChange={(e) => set("keys", e.target.checked ? { size: 1 } : null)} />
      </Row>
      {keys && (
        <Row label="Label size">
          <Num value={keys.size} onChange={(v) => set("keys", { size: v })} />
        </Row>
      )}
    </Section>
  );
}

function AreasAndTexts({ edit, data, set }: SectionProps) {
  type Area = StudioExportSpec["areas"][number];
  type Text = StudioExportSpec["texts"][number];
  const area = (i: number, f: (a: Area) => Area) => set("areas", replaced(edit.areas, i, f));
  const text = (i: number, f: (t: Text) => Text) => set("texts", replaced(edit.texts, i, f));
  const newArea: Area = { kind: "blur", x: data.width / 4, y: data.height / 4, width: data.width / 4, height: data.height / 4, amount: 8, darkness: 0.5 };
  return (
    <Section title="Areas and texts">
      {edit.areas.map((a, i) => (
        <div key={i} className="item">
          <select
            value={a.kind}
            onChange={(e) => {
              const kind = e.target.value;
              area(i, (k) => ({ ...k, kind }));
            }}
          >
            <option value="blur">Blur</option>
            <option value="pixelate">Pixelate</option>
            <option value="spotlight">Spotlight</option>
          </select>
          <Num value={a.x} step={10} onChange={(v) => area(i, (k) => ({ ...k, x: v }))} />
          <Num value={a.y} step={10} onChange={(v) => area(i, (k) => ({ ...k, y: v }))} />
          <Num value={a.width} step={10} onChange={(v) => area(i, (k) => ({ ...k, width: v }))} />
          <Num value={a.height} step={10} onChange={(v) => area(i, (k) => ({ ...k, height: v }))} />
          {a.kind === "spotlight" ? (
            <Num value={a.darkness} step={0.1} min={0} max={1} onChange={(v) => area(i, (k) => ({ ...k, darkness: v }))} />
          ) : (
            <Num value={a.amount} step={1} min={2} max={40} onChange={(v) => area(i, (k) => ({ ...k, amount: v }))} />
          )}
          <button onClick={() => set("areas", edit.areas.filter((_, j) => j !== i))}>✕</button>
        </div>
      ))}
      <button onClick={() => set("areas", [...edit.areas, newArea])}>Add area</button>
      {edit.texts.map((t, i) => (
        <div key={i} className="item">
          <input
            value={t.text}
            onChange={(e) => {
              const v = e.target.value;
              text(i, (k) => ({ ...k, text: v }));
            }}
          />
          <Num value={t.size} step={0.1} onChange={(v) => text(i, (k) => ({ ...k, size: v }))} />
          <select
            value={t.look}
            onChange={(e) => {
              const look = e.target.value;
              text(i, (k) => ({ ...k, look }));
            }}
          >
            <option value="tag">Tag</option>
            <option value="dark">Dark</option>
            <option value="outline">Outline</option>
          </select>
          <button onClick={() => set("texts", edit.texts.filter((_, j) => j !== i))}>✕</button>
        </div>
      ))}
      <button onClick={() => set("texts", [...edit.texts, { kind: "title", text: "Title", look: "tag", x: 0.5, y: 0.12, size: 1 }])}>Add title</button>
    </Section>
  );
}

function Camera({ edit, data, set }: SectionProps) {
  const { camera } = edit;
  const place = data.camera_place;
  return (
    <Section title="Camera">
      <Row label="Show the camera">
        <input
          type="checkbox"
          checked={!!camera}
          onChange={(e) =>
            set(
              "camera",
              e.target.checked
                ? { shape: place?.shape === "rounded" ? "rounded" : "circle", size: 0.26, corner: "bottom-right", mirror: false, x: place?.x ?? null, y: place?.y ?? null }
                : null,
            )
          }
        />
      </Row>
      {camera && (
        <>
          <Row label="Shape">
            <select value={camera.shape} onChange={(e) => set("camera", { ...camera, shape: e.target.value })}>
              <option value="circle">Circle</option>
              <option value="rounded">Rounded</option>
            </select>
          </Row>
          <Row label="Size">
            <Num value={camera.size} step={0.02} min={0.12} max={0.6} onChange={(v) => set("camera", { ...camera, size: v })} />
          </Row>
          <Row label="Corner">
            <select value={camera.corner} onChange={(e) => set("camera", { ...camera, corner: e.target.value, x: null, y: null })}>
              <option value="bottom-right">Bottom right</option>
              <option value="bottom-left">Bottom left</option>
              <option value="top-right">Top right</option>
              <option value="top-left">Top left</option>
            </select>
          </Row>
          <Row label="Mirror">
            <input type="checkbox" checked={camera.mirror} onChange={(e) => set("camera", { ...camera, mirror: e.target.checked })} />
          </Row>
        </>
      )}
    </Section>
  );
}

export function Panel({ studio }: { studio: Studio }) {
  const { data, edit } = studio.s;
  if (!data || !edit) return null;
  const set: Set = (key, value) => studio.change((e) => ({ ...e, [key]: value }));
  const props: SectionProps = { studio, edit, data, set };
  return (
    <aside className="studio-panel">
      <Backdrop {...props} />
      <Zooms {...props} />
      <Clips {...props} />
      <PointerAndSound {...props} />
      <Captions {...props} />
      <AreasAndTexts {...props} />
      {data.has_camera && <Camera {...props} />}
    </aside>
  );
}
