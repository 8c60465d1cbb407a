// The chooser's view on one screen: the highlight of what is under the pointer or picked, an area
// being drawn with its size, the handles of a picked area, and the toolbar at the foot of the
// screen. Every decision is ChooserModel's; this only draws it and hands it the mouse and keys.
import { useEffect, useReducer, useRef, useState, type RefObject } from "react";
import { commands } from "../../../bridge/commands";
import { useEvent } from "../../../bridge/hooks";
import "./chooser.css";
import { ChooserModel, SOURCES, WINDOW_MARGIN, chosenDevice, windowAt, type Box, type Source } from "./chooser";

const SOURCE_WORDS: Record<Source, string> = { screen: "Display", window: "Window", area: "Area" };
const SOURCE_TIPS: Record<Source, string> = {
  screen: "Record the whole screen",
  window: "Record one window",
  area: "Record part of the screen",
};
const HANDLES = ["nw", "n", "ne", "e", "se", "s", "sw", "w"] as const;

function grow(b: Box, by: number): Box {
  return { x: b.x - by, y: b.y - by, width: b.width + 2 * by, height: b.height + 2 * by };
}
function boxStyle(b: Box): React.CSSProperties {
  return { left: b.x, top: b.y, width: b.width, height: b.height };
}

type Menu = "mic" | "camera" | "options" | null;

interface ToolbarProps {
  model: ChooserModel;
  menu: Menu;
  setMenu: (m: Menu) => void;
}

// The toolbar's open menu: the microphone, the camera, or the recording's options.
function ToolbarMenu({ model, menu, setMenu }: ToolbarProps) {
  const s = model.s;
  const settings = s.settings;
  if (!settings) return null;
  const mic = s.devices ? chosenDevice(s.devices.microphones, settings.microphone) : null;
  const cam = s.devices ? chosenDevice(s.devices.cameras, settings.camera_device) : null;
  return (
    <>
      {menu === "mic" && (
        <div className="chooser-menu" role="menu">
          <button role="menuitemradio" aria-checked={settings.mic_off} onClick={() => (model.chooseMicrophone(null), setMenu(null))}>
            Don’t record a microphone
          </button>
          {s.devices?.microphones.map((d) => (
            <button key={d.id} role="menuitemradio" aria-checked={!settings.mic_off && mic?.id === d.id} onClick={() => (model.chooseMicrophone(d.id), setMenu(null))}>
              {d.name}
            </button>
          ))}
        </div>
      )}
      {menu === "camera" && (
        <div className="chooser-menu" role="menu">
          <button role="menuitemradio" aria-checked={!settings.camera} onClick={() => (model.chooseCamera(null), setMenu(null))}>
            No camera
          </button>
          {s.devices?.cameras.map((d) => (
            <button key={d.id} role="menuitemradio" aria-checked={settings.camera && cam?.id === d.id} onClick={() => (model.chooseCamera(d.id), setMenu(null))}>
              {d.name}
            </button>
          ))}
          <p>Point at your picture to change its size and shape.</p>
        </div>
      )}
      {menu === "options" && (
        <div className="chooser-menu" role="menu">
          <h4>Frames a second</h4>
          <button role="menuitemradio" aria-checked={settings.fps !== 60} onClick={() => (model.chooseFps(30), setMenu(null))}>
            30
          </button>
          <button role="menuitemradio" aria-checked={settings.fps === 60} onClick={() => (model.chooseFps(60), setMenu(null))}>
            60, for fast movement
          </button>
          <h4>Picture size</h4>
          <button role="menuitemradio" aria-checked={!settings.half_size} onClick={() => (model.chooseSize("full"), setMenu(null))}>
            Full
          </button>
          <button role="menuitemradio" aria-checked={settings.half_size} onClick={() => (model.chooseSize("half"), setMenu(null))}>
            Half, for a smaller file
          </button>
          <h4>Shortcuts</h4>
          <button role="menuitemradio" aria-checked={settings.keys} onClick={() => (model.setExtra("keys", true), setMenu(null))}>
            Shortcuts shown
          </button>
          <button role="menuitemradio" aria-checked={!settings.keys} onClick={() => (model.setExtra("keys", false), setMenu(null))}>
            No shortcuts shown
          </button>
          <p>Notes the keyboard shortcuts you press, to show them on the video. Never what you type.</p>
        </div>
      )}
    </>
  );
}

// The toolbar at the foot of the screen: what the recording cannot do and why, what to record,
// the microphone, sound, camera and options, instant or studio, and Record.
function Toolbar({ model, menu, setMenu, toolbar }: ToolbarProps & { toolbar: RefObject<HTMLDivElement | null> }) {
  const s = model.s;
  const pick = s.pick;
  const settings = s.settings;
  const mic = settings && s.devices ? chosenDevice(s.devices.microphones, settings.microphone) : null;
  const cam = settings && s.devices ? chosenDevice(s.devices.cameras, settings.camera_device) : null;
  const refusal = model.refusal();
  return (
    <div ref={toolbar} className="chooser-toolbar" role="toolbar" aria-label="Recording toolbar" style={{ bottom: s.foot + 50 }}>
      {refusal && (
        <div className="chooser-refusal">
          <strong>{refusal.title}</strong> {refusal.detail}
          {refusal.canOpen && <button onClick={() => model.openSettings(refusal.kind)}>Open Settings</button>}
        </div>
      )}
      <div className="chooser-row">
        <div role="radiogroup" aria-label="What to record" className="chooser-sources">
          {SOURCES.map((src) => (
            <button
              key={src}
              role="radio"
              aria-checked={model.source === src}
              title={SOURCE_TIPS[src] + (src === "screen" ? " (Space)" : "")}
              onClick={() => model.chooseSource(src)}
            >
              {SOURCE_WORDS[src]}
            </button>
          ))}
        </div>
        <button className="chooser-close" title="Cancel (esc)" onClick={() => model.cancel()}>
          ✕
        </button>
      </div>
      <div className="chooser-row">
        {settings && (
          <>
            <button title="Which microphone" onClick={() => setMenu(menu === "mic" ? null : "mic")}>
              Mic <small>{settings.mic_off ? "No microphone" : (mic?.name ?? "On")}</small>
            </button>
            <button
              aria-pressed={settings.system_sound}
              title={settings.system_sound ? "Records what the computer plays" : "Off"}
              onClick={() => model.setExtra("sound", !settings.system_sound)}
            >
              Sound
            </button>
            <button title="Which camera" onClick={() => setMenu(menu === "camera" ? null : "camera")}>
              Camera <small>{settings.camera ? (cam?.name ?? "On") : "No camera"}</small>
            </button>
            <button title="Recording settings" onClick={() => setMenu(menu === "options" ? null : "options")}>
              Options
            </button>
            <span className="chooser-gap" />
            <div role="radiogroup" aria-label="How to record" className="chooser-modes">
              {(["instant", "studio"] as const).map((m) => (
                <button key={m} role="radio" aria-checked={settings.mode === m} onClick={() => model.chooseMode(m)}>
                  {m === "instant" ? "Instant" : "Studio"}
                </button>
              ))}
            </div>
          </>
        )}
        {!settings && <span className="chooser-gap" />}
        <button
          className="chooser-record"
          disabled={!pick}
          title={
            pick
              ? !settings
                ? "Start recording"
                : settings.mode === "studio"
                  ? "Start recording in 3, 2, 1"
                  : "Start recording now"
              : { screen: "Click the screen to record first", window: "Click a window first", area: "Drag an area first" }[model.source]
          }
          onClick={() => model.record()}
        >
          Record ↵
        </button>
      </div>
      <div className="chooser-status">{model.status(window.devicePixelRatio || 1)}</div>
      <ToolbarMenu model={model} menu={menu} setMenu={setMenu} />
    </div>
  );
}

export function ChooserView({ model }: { model: ChooserModel }) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [menu, setMenu] = useState<Menu>(null);
  const toolbar = useRef<HTMLDivElement>(null);
  // Loaded: the native side shows this window only now, and sends what the page missed.
  useEffect(() => {
    void commands.videoWindowReady().catch(() => undefined);
    // A whole screen picked before the window reached its screen's size is picked again at it.
    const resized = () => {
      if (model.s.pick?.target.kind === "screen") model.pickScreen();
    };
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, [model]);
  useEffect(() => {
    model.onChange(redraw);
    void model.open();
    const key = (e: KeyboardEvent) => {
      const byKeyboard = document.activeElement instanceof HTMLButtonElement && e.detail === 0;
      if (e.key === "Escape") {
        if (menu) setMenu(null);
        else model.cancel();
      } else if (e.key === " " && !byKeyboard) {
        e.preventDefault();
        model.chooseSource("screen");
      } else if (e.key === "Enter" && !byKeyboard) {
        model.record();
      }
    };
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("keydown", key);
      model.stopPolling();
    };
  }, [model, menu]);
  useEvent("video-chooser-open", () => void model.open());
  useEvent("video-chooser-picked", (picked) => model.pickedElsewhere(picked));

  const s = model.s;
  const onToolbar = (e: React.PointerEvent) => toolbar.current?.contains(e.target as Node) ?? false;
  const hover = s.pointer && !s.resize && !s.press ? s.pointer : null;
  const under = hover && model.source === "window" ? windowAt(s.windows, hover.x, hover.y) : null;
  const drawn = s.resize?.box ?? model.drawnArea();
  const pick = s.pick;
  const shown: Box | null = drawn
    ? drawn
    : pick
      ? pick.target.kind === "window"
        ? grow(pick.box, WINDOW_MARGIN)
        : pick.box
      : under
        ? grow(under, WINDOW_MARGIN)
        : hover && model.source === "screen"
          ? { x: 0, y: 0, width: model.page.width, height: model.page.height }
          : null;

  return (
    <div
      className="chooser"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        if (menu && !onToolbar(e)) {
          setMenu(null);
          return;
        }
        if (!onToolbar(e)) model.down(e.clientX, e.clientY);
      }}
      onPointerMove={(e) => (onToolbar(e) && !s.press && !s.resize ? model.leave() : model.move(e.clientX, e.clientY))}
      onPointerUp={(e) => e.button === 0 && model.up(e.clientX, e.clientY)}
      onPointerLeave={() => model.leave()}
    >
      {shown && <div className={"chooser-highlight" + (pick || drawn ? " picked" : "")} style={boxStyle(shown)} />}
      {drawn && model.drawnArea() && (
        <div className="chooser-tag" style={{ left: drawn.x, top: drawn.y + drawn.height + 6 }}>
          {Math.round(drawn.width)} × {Math.round(drawn.height)}
        </div>
      )}
      {pick?.target.kind === "area" &&
        !s.resize &&
        HANDLES.map((h) => {
          const b = pick.box;
          const x = h.includes("w") ? b.x : h.includes("e") ? b.x + b.width : b.x + b.width / 2;
          const y = h.includes("n") ? b.y : h.includes("s") ? b.y + b.height : b.y + b.height / 2;
          return <div key={h} className={"chooser-handle " + h} style={{ left: x - 5, top: y - 5 }} />;
        })}
      {pick?.window && (
        <div className="chooser-badge" style={{ left: pick.box.x + pick.box.width - 10, top: pick.box.y + 9 }}>
          {s.icons[pick.window.bundle] && <img src={"file://" + s.icons[pick.window.bundle]} alt="" />}
          <span>{pick.window.app}</span> ✓
        </div>
      )}
      {!pick && !drawn && (under || (hover && model.source === "screen")) && (
        <div className="chooser-offer" style={boxStyle(under ?? { x: 0, y: 0, ...model.page })}>
          <div>
            {under && s.icons[under.bundle] && <img src={"file://" + s.icons[under.bundle]} alt="" />}
            <strong>{under ? under.app : "This screen"}</strong>
            <span>Click to select</span>
          </div>
        </div>
      )}
      {s.toolbar && <Toolbar model={model} menu={menu} setMenu={setMenu} toolbar={toolbar} />}
    </div>
  );
}
