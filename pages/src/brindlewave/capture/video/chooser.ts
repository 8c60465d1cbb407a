// The target chooser of one screen: what it asks the native side for, how the mouse and the keys
// pick the whole screen, a window or a dragged area, the toolbar's choices with the settings they
// change at once, and the commands it sends. The view (ChooserView) draws what this holds; all
// decisions live here so they can be tested without a browser.
import { commands, type Device, type Devices, type VideoSettings as StoredVideoSettings } from "../../../bridge/commands";
import type { CommandResult } from "../../../bridge/invoke";

export type { Device, Devices };

export type Source = "screen" | "window" | "area";
export const SOURCES: Source[] = ["screen", "window", "area"];

export interface WindowInfo {
  id: number;
  app: string;
  bundle: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface ChooserData {
  display: { id: number; x: number; y: number; width: number; height: number };
  windows: WindowInfo[];
  home: boolean;
  foot: number;
}
// The settings the chooser shows and changes, as the native side stores them.
type ShownSetting =
  | "mode"
  | "source"
  | "instant_keep_days"
  | "studio_keep_days"
  | "system_sound"
  | "keys"
  | "camera"
  | "camera_device"
  | "microphone"
  | "mic_off"
  | "fps"
  | "half_size";
export type VideoSettings = { [K in ShownSetting]: StoredVideoSettings[K] };
export type Target =
  | { kind: "screen"; display: number }
  | { kind: "window"; id: number }
  | { kind: "area"; display: number; x: number; y: number; width: number; height: number };
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Pick {
  target: Target;
  box: Box;
  window?: WindowInfo;
}
export type Edge = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";
export type Access = "ask" | "restricted" | "off" | "allowed";

export const MIN_AREA = 6;
export const WINDOW_MARGIN = 3;
export const CAMERA_POLL_MS = 750;
export const HANDLE_REACH = 6;

// What the chooser needs of the native side; the page's bridge by default, a fake in tests.
export interface ChooserNative {
  chooserData(display: number): Promise<CommandResult<ChooserData>>;
  settings(): Promise<VideoSettings | null>;
  appIcons(bundles: string[]): Promise<CommandResult<Record<string, string>>>;
  access(camera: boolean): Promise<string>;
  devices(): Promise<CommandResult<Devices>>;
  ready(target: Target | null): Promise<void>;
  choose(target: Target): Promise<void>;
  cancel(why: string): Promise<void>;
  setOption(name: string, value: string | null): Promise<CommandResult<null>>;
  setExtra(name: string, on: boolean): Promise<CommandResult<null>>;
  openPermission(kind: string): Promise<CommandResult<null>>;
}

export const bridgeNative: ChooserNative = {
  chooserData: (d) => commands.videoChooserData(d) as Promise<CommandResult<ChooserData>>,
  settings: () => commands.getVideoSettings().catch(() => null),
  appIcons: (b) => commands.videoAppIcons(b),
  access: (c) => commands.onboardingAvPermission(c),
  devices: () => commands.videoDevices(),
  ready: (t) => commands.videoChooserReady(t),
  choose: (t) => commands.videoChoose(t),
  cancel: (why) => commands.videoChooseCancel(why),
  setOption: (n, v) => commands.setVideoOption(n, v),
  setExtra: (n, on) => commands.setVideoExtra(n, on),
  openPermission: (k) => commands.onboardingOpenPermission(k),
};

// The display id a chooser window's label names ("video_chooser_2" -> 2), or null.
export function chooserDisplay(label: string): number | null {
  const m = /^video_chooser_(\d+)$/.exec(label);
  return m ? Number(m[1]) : null;
}

export function normalise(a: { x: number; y: number }, b: { x: number; y: number }): Box {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

export function bigEnough(b: Box): boolean {
  return b.width >= MIN_AREA && b.height >= MIN_AREA;
}

// The box with the dragged edge or edges moved to the point (kept inside the page).
export function resizeBox(box: Box, edge: Edge, px: number, py: number, width: number, height: number): Box {
  const x = Math.min(Math.max(px, 0), width);
  const y = Math.min(Math.max(py, 0), height);
  let x1 = box.x,
    y1 = box.y,
    x2 = box.x + box.width,
    y2 = box.y + box.height;
  if (edge.includes("w")) x1 = x;
  if (edge.includes("e")) x2 = x;
  if (edge.includes("n")) y1 = y;
  if (edge.includes("s")) y2 = y;
  return normalise({ x: x1, y: y1 }, { x: x2, y: y2 });
}

// The handle of a box under a point: its corners and the middles of its sides.
export function handleAt(box: Box, px: number, py: number): Edge | null {
  const xs: [string, number][] = [
    ["w", box.x],
    ["", box.x + box.width / 2],
    ["e", box.x + box.width],
  ];
  const ys: [string, number][] = [
    ["n", box.y],
    ["", box.y + box.height / 2],
    ["s", box.y + box.height],
  ];
  for (const [v, hy] of ys)
    for (const [h, hx] of xs) {
      const edge = (v + h) as Edge;
      if (edge.length === 0) continue;
      if (Math.abs(px - hx) <= HANDLE_REACH && Math.abs(py - hy) <= HANDLE_REACH) return edge;
    }
  return null;
}

export function windowAt(windows: WindowInfo[], px: number, py: number): WindowInfo | null {
  return windows.find((w) => px >= w.x && px < w.x + w.width && py >= w.y && py < w.y + w.height) ?? null;
}

export function sameTarget(a: Target | null | undefined, b: Target | null | undefined): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// The chosen device of a menu: the setting's id when listed, else the usual one, else the first.
export function chosenDevice(list: Device[], id: string | null): Device | null {
  return list.find((d) => d.id === id) ?? list.find((d) => d.usual) ?? list[0] ?? null;
}

export interface ChooserSnapshot {
  windows: WindowInfo[];
  icons: Record<string, string>;
  foot: number;
  toolbar: boolean;
  pointer: { x: number; y: number } | null;
  press: { x: number; y: number } | null;
  resize: { edge: Edge; box: Box } | null;
  settings: VideoSettings | null;
  devices: Devices | null;
  pick: Pick | null;
  access: { microphone: Access; camera: Access } | null;
  fallback: Source;
  leaving: boolean;
}

export class ChooserModel {
  s: ChooserSnapshot = ChooserModel.empty();
  private load = 0;
  private poll: ReturnType<typeof setInterval> | null = null;
  private changed: () => void;

  constructor(
    readonly display: number,
    readonly page: { width: number; height: number },
    private readonly native: ChooserNative = bridgeNative,
    changed: () => void = () => {},
  ) {
    this.changed = changed;
  }

  static empty(): ChooserSnapshot {
    return {
      windows: [],
      icons: {},
      foot: 0,
      toolbar: false,
      pointer: null,
      press: null,
      resize: null,
      settings: null,
      devices: null,
      pick: null,
      access: null,
      fallback: "screen",
      leaving: false,
    };
  }

  onChange(f: () => void): void {
    this.changed = f;
  }

  private update(change: Partial<ChooserSnapshot>): void {
    this.s = { ...this.s, ...change };
    this.changed();
  }

  get source(): Source {
    const v = this.s.settings?.source;
    if (this.s.settings) return v === "window" || v === "area" || v === "screen" ? v : "screen";
    return this.s.fallback;
  }

  // A load: at the start and at every "video-chooser-open". Answers of an older load are dropped.
  async open(): Promise<void> {
    const n = ++this.load;
    this.stopPolling();
    const keep = { settings: this.s.settings, devices: this.s.devices, icons: this.s.icons, access: this.s.access };
    this.s = { ...ChooserModel.empty(), ...keep };
    this.changed();
    const others = Promise.all([
      Promise.all([this.native.access(false), this.native.access(true)]).then(
        ([mic, cam]) => {
          if (n === this.load) this.update({ access: { microphone: mic as Access, camera: cam as Access } });
        },
        () => {},
      ),
      this.native.devices().then(
        (d) => {
          if (d.status === "ok") this.update({ devices: d.data });
        },
        () => {},
      ),
    ]);
    const [data, settings] = await Promise.all([
      this.native.chooserData(this.display).then(
        (r) => (r.status === "ok" ? r.data : null),
        () => null,
      ),
      this.native.settings().catch(() => null),
    ]);
    if (n !== this.load) return;
    const home = data ? data.home : true;
    this.update({
      windows: data ? data.windows : [],
      foot: data ? data.foot : 0,
      settings: settings ?? this.s.settings,
      toolbar: home,
    });
    if (home && this.source === "screen") this.pickScreen();
    const bundles = [...new Set(this.s.windows.map((w) => w.bundle).filter((b) => b))];
    if (bundles.length) {
      try {
        const icons = await this.native.appIcons(bundles);
        if (icons.status === "ok" && n === this.load) this.update({ icons: icons.data });
      } catch {
        // no icons: the badges show the names alone
      }
    }
    await others;
  }

  private setPick(pick: Pick): void {
    if (this.s.leaving) return;
    this.update({ pick, toolbar: true });
    void this.native.ready(pick.target);
    this.maybePoll();
  }

  private dropPick(tell: boolean): void {
    this.update({ pick: null });
    if (tell) void this.native.ready(null);
  }

  pickScreen(): void {
    this.setPick({
      target: { kind: "screen", display: this.display },
      box: { x: 0, y: 0, width: this.page.width, height: this.page.height },
    });
  }

  pickWindow(w: WindowInfo): void {
    this.setPick({ target: { kind: "window", id: w.id }, box: { x: w.x, y: w.y, width: w.width, height: w.height }, window: w });
  }

  pickArea(b: Box): void {
    const box = { x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
    this.setPick({ target: { kind: "area", display: this.display, ...box }, box });
  }

  // --- the mouse (left button only; the view leaves out presses on the toolbar) ----------------

  down(x: number, y: number): void {
    const pick = this.s.pick;
    if (pick?.target.kind === "area") {
      const edge = handleAt(pick.box, x, y);
      if (edge) {
        this.update({ resize: { edge, box: pick.box } });
        return;
      }
    }
    this.update({ press: { x, y } });
  }

  move(x: number, y: number): void {
    if (!this.s.pointer) void this.refreshSettings();
    const change: Partial<ChooserSnapshot> = { pointer: { x, y } };
    if (this.s.resize && this.s.pick)
      change.resize = {
        edge: this.s.resize.edge,
        box: resizeBox(this.s.pick.box, this.s.resize.edge, x, y, this.page.width, this.page.height),
      };
    this.update(change);
  }

  up(x: number, y: number): void {
    if (this.s.resize) {
      const box = this.s.resize.box;
      this.update({ resize: null });
      if (bigEnough(box)) this.pickArea(box);
      return;
    }
    const press = this.s.press;
    if (!press) return;
    this.update({ press: null });
    switch (this.source) {
      case "area": {
        const box = normalise(press, { x, y });
        if (bigEnough(box)) this.pickArea(box);
        break;
      }
      case "window": {
        const w = windowAt(this.s.windows, x, y);
        if (w && !(this.s.pick?.target.kind === "window" && this.s.pick.target.id === w.id)) this.pickWindow(w);
        break;
      }
      case "screen":
        if (!this.s.pick) this.pickScreen();
        break;
    }
  }

  leave(): void {
    this.update({ pointer: null });
  }

  // The area being drawn, when it is to be shown (its width or height reaches 6 points).
  drawnArea(): Box | null {
    if (this.source !== "area" || !this.s.press || !this.s.pointer) return null;
    const b = normalise(this.s.press, this.s.pointer);
    return b.width >= MIN_AREA || b.height >= MIN_AREA ? b : null;
  }

  // --- the keys and the toolbar ---------------------------------------------------------------

  cancel(): void {
    this.update({ leaving: true });
    this.stopPolling();
    void this.native.cancel("Esc");
  }

  record(): void {
    if (this.s.leaving || !this.s.pick) return;
    this.update({ leaving: true });
    this.stopPolling();
    void this.native.choose(this.s.pick.target);
  }

  chooseSource(source: Source): void {
    if (this.s.leaving) return;
    if (this.s.settings) this.setOption("source", source, { source });
    else this.update({ fallback: source });
    if (source === "screen") {
      if (this.s.pick?.target.kind !== "screen") this.pickScreen();
    } else if (this.s.pick && this.s.pick.target.kind !== source) {
      this.dropPick(true);
    }
  }

  // Another screen picked: this one lets its pick and toolbar go, without a command.
  pickedElsewhere(display: number | null): void {
    if (display === null || display === this.display) return;
    this.update({ pick: null, toolbar: false });
  }

  // A toolbar choice: the settings change at once; a failed store reads them again.
  setOption(name: string, value: string | null, shown: Partial<VideoSettings>): void {
    if (this.s.settings) this.update({ settings: { ...this.s.settings, ...shown } });
    this.native.setOption(name, value).then(
      (r) => {
        if (r.status !== "ok") void this.refreshSettings();
      },
      () => void this.refreshSettings(),
    );
    if (name === "camera") this.maybePoll();
  }

  setExtra(name: "sound" | "keys", on: boolean): void {
    if (!this.s.settings) return;
    if (name === "keys" && this.s.settings.keys === on) return;
    this.update({ settings: { ...this.s.settings, ...(name === "sound" ? { system_sound: on } : { keys: on }) } });
    this.native.setExtra(name, on).then(
      (r) => {
        if (r.status !== "ok") void this.refreshSettings();
      },
      () => void this.refreshSettings(),
    );
  }

  chooseMicrophone(id: string | null): void {
    if (id === null) this.setOption("microphone", "off", { mic_off: true });
    else this.setOption("microphone", id, { mic_off: false, microphone: id });
  }

  chooseCamera(id: string | null): void {
    if (id === null) this.setOption("camera", null, { camera: false });
    else this.setOption("camera", id, { camera: true, camera_device: id === "usual" ? null : id });
  }

  chooseMode(mode: "instant" | "studio"): void {
    this.setOption("mode", mode, { mode });
  }

  chooseFps(fps: 30 | 60): void {
    this.setOption("fps", String(fps), { fps });
  }

  chooseSize(size: "full" | "half"): void {
    this.setOption("size", size, { half_size: size === "half" });
  }

  openSettings(kind: "microphone" | "camera"): void {
    if (this.s.leaving) return;
    this.update({ leaving: true });
    this.stopPolling();
    void this.native.cancel(`opening ${kind} settings`).then(() => this.native.openPermission(kind));
  }

  async refreshSettings(): Promise<void> {
    const s = await this.native.settings().catch(() => null);
    if (s) this.update({ settings: s });
  }

  // --- the camera's authorisation while a pick shows -------------------------------------------

  private maybePoll(): void {
    if (this.poll || !this.s.settings?.camera || !this.s.pick || this.s.access?.camera !== "ask") return;
    this.poll = setInterval(() => void this.pollOnce(), CAMERA_POLL_MS);
  }

  private async pollOnce(): Promise<void> {
    const n = this.load;
    const [mic, cam] = await Promise.all([this.native.access(false), this.native.access(true)]).catch(() => ["ask", "ask"]);
    if (n !== this.load || !this.poll || cam === "ask") return;
    this.stopPolling();
    this.update({ access: { microphone: mic as Access, camera: cam as Access } });
    if ((cam === "off" || cam === "restricted") && !this.s.leaving && this.s.pick) void this.native.ready(this.s.pick.target);
  }

  stopPolling(): void {
    if (this.poll) clearInterval(this.poll);
    this.poll = null;
  }

  polling(): boolean {
    return this.poll !== null;
  }

  // --- what the status line and the notice say ---------------------------------------------------

  status(ratio = 1): string {
    const size = (b: Box) => `${Math.round(b.width * ratio)} × ${Math.round(b.height * ratio)}`;
    const drawn = this.s.resize?.box ?? this.drawnArea();
    if (drawn) return `Area · ${size(drawn)}`;
    const p = this.s.pick;
    if (p?.target.kind === "screen") return `Whole screen · ${size(p.box)}`;
    if (p?.target.kind === "area") return `Area · ${size(p.box)}`;
    if (p?.target.kind === "window") return `${p.window?.app ?? ""} · Recording target selected`;
    return {
      screen: "Click to record this screen",
      window: "Click a window to select it",
      area: "Drag to choose an area",
    }[this.source];
  }

  refusal(): { kind: "microphone" | "camera"; title: string; detail: string; canOpen: boolean } | null {
    const s = this.s.settings,
      a = this.s.access;
    if (!s || !a) return null;
    const refused = (v: Access) => v === "off" || v === "restricted";
    const kind = !s.mic_off && refused(a.microphone) ? "microphone" : s.camera && refused(a.camera) ? "camera" : null;
    if (!kind) return null;
    const v = a[kind];
    return {
      kind,
      title: kind === "microphone" ? "Microphone access is off" : "Camera access is off",
      detail:
        v === "restricted"
          ? "This computer’s administrator has turned it off for Pravik."
          : kind === "microphone"
            ? "Pravik can’t record your voice."
            : "Pravik can’t show or record your picture.",
      canOpen: v === "off",
    };
  }
}
