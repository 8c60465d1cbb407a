// The screen-recording chooser against a fake native side: opening, picking with the mouse, keys,
// sources and other screens, the toolbar's menus and the camera's permission.
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeNative, type Posted } from "../../../bridge/fakeNative";
import type { IpcGlobal } from "../../../bridge/invoke";
import { ChooserModel, chooserDisplay, handleAt, resizeBox, type VideoSettings, type WindowInfo } from "./chooser";

const native = fakeNative("video_chooser_7");
const page = { width: 1000, height: 800 };

const front: WindowInfo = { id: 11, app: "Editor", bundle: "org.editor", title: "a", x: 100, y: 100, width: 300, height: 200 };
const back: WindowInfo = { id: 12, app: "Files", bundle: "org.files", title: "b", x: 50, y: 50, width: 600, height: 500 };
const third: WindowInfo = { id: 13, app: "Files", bundle: "org.files", title: "c", x: 700, y: 50, width: 200, height: 200 };

function settings(change: Partial<VideoSettings> = {}): VideoSettings {
  return {
    mode: "instant",
    source: "screen",
    instant_keep_days: 1,
    studio_keep_days: 30,
    system_sound: false,
    keys: false,
    camera: false,
    camera_device: null,
    microphone: null,
    mic_off: false,
    fps: 30,
    half_size: false,
    ...change,
  };
}

type Reply = [boolean, unknown] | null;
function answers(table: Record<string, Reply | ((args: Record<string, unknown>) => Reply)>) {
  native.answer = (cmd, args) => {
    const a = table[cmd];
    if (typeof a === "function") return a(args);
    return a === undefined ? [true, null] : a;
  };
}
function home(s: Partial<VideoSettings> = {}, extra: Record<string, Reply> = {}) {
  answers({
    video_chooser_data: [true, { display: { id: 7, x: 0, y: 0, ...page }, windows: [front, back, third], home: true, foot: 20 }],
    get_video_settings: [true, settings(s)],
    video_app_icons: [true, { "org.editor": "/icons/editor.png" }],
    onboarding_av_permission: [true, "allowed"],
    video_devices: [true, { microphones: [{ id: "m1", name: "Desk", usual: true }], cameras: [] }],
    ...extra,
  });
}
async function settle() {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}
const sent = (cmd: string) => native.posted.filter((p) => p.cmd === cmd);
const readies = () => sent("video_chooser_ready").map((p: Posted) => p.args.target);

async function opened(s: Partial<VideoSettings> = {}) {
  home(s);
  const m = new ChooserModel(7, page);
  await m.open();
  await settle();
  native.posted = [];
  return m;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("opening", () => {
  it("names its display from the window label", () => {
    expect(chooserDisplay("video_chooser_7")).toBe(7);
    expect(chooserDisplay("video_bar")).toBeNull();
  });

  it("on the pointer's screen with the source screen picks the screen and shows the toolbar", async () => {
    home();
    const m = new ChooserModel(7, page);
    await m.open();
    await settle();
    expect(m.s.toolbar).toBe(true);
    expect(m.s.foot).toBe(20);
    expect(readies()).toEqual([{ kind: "screen", display: 7 }]);
    expect(sent("video_app_icons")[0].args.bundles).toEqual(["org.editor", "org.files"]);
    expect(m.s.icons["org.editor"]).toBe("/icons/editor.png");
    expect(m.s.devices?.microphones[0].name).toBe("Desk");
    expect(m.status()).toBe("Whole screen · 1000 × 800");
    expect(m.status(2)).toBe("Whole screen · 2000 × 1600");
  });

  it("on another screen shows neither; a failed listing counts as the pointer's screen", async () => {
    home({}, { video_chooser_data: [true, { display: { id: 7 }, windows: [], home: false, foot: 0 }] });
    const other = new ChooserModel(7, page);
    await other.open();
    expect(other.s.toolbar).toBe(false);
    expect(other.s.pick).toBeNull();
    home({}, { video_chooser_data: [false, "Still listing windows"] });
    const failed = new ChooserModel(7, page);
    await failed.open();
    expect(failed.s.toolbar).toBe(true);
    expect(failed.s.windows).toEqual([]);
  });

  it("drops the answers of an older load", async () => {
    const late: Posted[] = [];
    answers({
      video_chooser_data: (args) => (late.length === 0 ? (late.push({ id: 0, cmd: "x", args }), null) : [true, { display: { id: 7 }, windows: [third], home: false, foot: 5 }]),
      get_video_settings: [true, settings({ source: "window" })],
    });
    const m = new ChooserModel(7, page);
    const first = m.open();
    await settle();
    const stale = native.posted.find((p) => p.cmd === "video_chooser_data")!;
    await m.open();
    (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__!.reply!(stale.id, true, {
      display: { id: 7 },
      windows: [front],
      home: true,
      foot: 99,
    });
    await first;
    expect(m.s.windows.map((w) => w.id)).toEqual([13]);
    expect(m.s.foot).toBe(5);
    expect(m.s.toolbar).toBe(false);
  });

  it("without settings offers only the sources and follows the fallback", async () => {
    home({}, { get_video_settings: [false, "no"] });
    const m = new ChooserModel(7, page);
    await m.open();
    native.posted = [];
    m.chooseSource("area");
    expect(m.source).toBe("area");
    expect(sent("set_video_option")).toEqual([]);
  });
});

describe("picking with the mouse", () => {
  it("picks the frontmost window under the pointer once", async () => {
    const m = await opened({ source: "window" });
    m.down(150, 150);
    m.up(150, 150);
    expect(readies()).toEqual([{ kind: "window", id: 11 }]);
    m.down(160, 160);
    m.up(160, 160);
    expect(readies()).toHaveLength(1);
    m.down(60, 60);
    m.up(60, 60);
    expect(readies()[1]).toEqual({ kind: "window", id: 12 });
    m.down(990, 790);
    m.up(990, 790);
    expect(readies()).toHaveLength(2);
    expect(m.status()).toBe("Files · Recording target selected");
  });

  it("shows a thin area while it is drawn but picks only 6 by 6 points or more", async () => {
    const m = await opened({ source: "area" });
    m.down(100, 100);
    m.move(105, 200);
    expect(m.drawnArea()).toEqual({ x: 100, y: 100, width: 5, height: 100 });
    expect(m.status()).toBe("Area · 5 × 100");
    m.up(105, 200);
    expect(readies()).toEqual([]);
    m.down(300.4, 200.6);
    m.move(100, 100);
    m.up(100.2, 99.6);
    expect(readies()).toEqual([{ kind: "area", display: 7, x: 100, y: 100, width: 200, height: 101 }]);
  });

  it("resizes a picked area by its handles, never to a negative size", async () => {
    const m = await opened({ source: "area" });
    m.pickArea({ x: 100, y: 100, width: 200, height: 100 });
    native.posted = [];
    expect(handleAt(m.s.pick!.box, 300, 200)).toBe("se");
    expect(handleAt(m.s.pick!.box, 200, 100)).toBe("n");
    expect(handleAt(m.s.pick!.box, 200, 150)).toBeNull();
    m.down(301, 199);
    m.move(50, 2000);
    expect(m.s.resize?.box).toEqual({ x: 50, y: 100, width: 50, height: 700 });
    m.up(50, 2000);
    expect(readies()).toEqual([{ kind: "area", display: 7, x: 50, y: 100, width: 50, height: 700 }]);
    expect(resizeBox({ x: 10, y: 10, width: 10, height: 10 }, "w", 40, 0, 100, 100)).toEqual({ x: 20, y: 10, width: 20, height: 10 });
  });

  it("the screen source picks the screen only when nothing is picked", async () => {
    home({ source: "screen" }, { video_chooser_data: [true, { display: { id: 7 }, windows: [], home: false, foot: 0 }] });
    const m = new ChooserModel(7, page);
    await m.open();
    native.posted = [];
    m.down(5, 5);
    m.up(5, 5);
    m.down(6, 6);
    m.up(6, 6);
    expect(readies()).toEqual([{ kind: "screen", display: 7 }]);
    expect(m.s.toolbar).toBe(true);
  });
});

describe("keys, sources and other screens", () => {
  it("switching from a picked window to areas drops the pick and says so", async () => {
    const m = await opened({ source: "window" });
    m.pickWindow(front);
    native.posted = [];
    m.chooseSource("area");
    expect(sent("set_video_option")[0].args).toEqual({ name: "source", value: "area" });
    expect(readies()).toEqual([null]);
    m.chooseSource("screen");
    expect(readies()[1]).toEqual({ kind: "screen", display: 7 });
  });

  it("Record needs a pick; Escape always cancels and then nothing more is accepted", async () => {
    const m = await opened({ source: "area" });
    m.record();
    expect(sent("video_choose")).toEqual([]);
    m.pickArea({ x: 0, y: 0, width: 50, height: 50 });
    m.record();
    expect(sent("video_choose")[0].args.target).toEqual({ kind: "area", display: 7, x: 0, y: 0, width: 50, height: 50 });
    m.record();
    m.pickArea({ x: 0, y: 0, width: 80, height: 80 });
    expect(sent("video_choose")).toHaveLength(1);
    m.cancel();
    expect(sent("video_choose_cancel")[0].args.why).toBe("Esc");
  });

  it("another screen's pick drops this one's without a command", async () => {
    const m = await opened();
    m.pickedElsewhere(7);
    m.pickedElsewhere(null);
    expect(m.s.pick).not.toBeNull();
    m.pickedElsewhere(3);
    expect(m.s.pick).toBeNull();
    expect(m.s.toolbar).toBe(false);
    expect(native.posted).toEqual([]);
  });
});

describe("toolbar menus", () => {
  it("changes the shown settings at once and reads them again when a store fails", async () => {
    const m = await opened();
    m.chooseMicrophone(null);
    expect(m.s.settings?.mic_off).toBe(true);
    expect(sent("set_video_option")[0].args).toEqual({ name: "microphone", value: "off" });
    m.chooseCamera("usual");
    expect(m.s.settings?.camera).toBe(true);
    expect(m.s.settings?.camera_device).toBeNull();
    m.chooseFps(60);
    m.chooseSize("half");
    m.chooseMode("studio");
    expect(m.s.settings).toMatchObject({ fps: 60, half_size: true, mode: "studio" });
    expect(sent("set_video_option").map((p) => p.args)).toContainEqual({ name: "size", value: "half" });
    m.setExtra("keys", false);
    expect(sent("set_video_extra")).toEqual([]);
    m.setExtra("sound", true);
    expect(sent("set_video_extra")[0].args).toEqual({ name: "sound", on: true });
    native.posted = [];
    home({}, { set_video_option: [false, "mode cannot be Some(\"x\")"] });
    m.chooseMode("instant");
    await settle();
    expect(sent("get_video_settings")).toHaveLength(1);
    expect(m.s.settings?.mode).toBe("instant");
  });

  it("tells of refused access and opens the settings once", async () => {
    home({ camera: true }, { onboarding_av_permission: null });
    native.answer = (cmd, args) =>
      cmd === "onboarding_av_permission" ? [true, args.camera ? "off" : "allowed"] : cmd === "get_video_settings" ? [true, settings({ camera: true })] : [true, null];
    const m = new ChooserModel(7, page);
    await m.open();
    await settle();
    expect(m.refusal()).toMatchObject({ kind: "camera", title: "Camera access is off", canOpen: true });
    native.posted = [];
    m.openSettings("camera");
    m.openSettings("camera");
    await settle();
    expect(sent("video_choose_cancel").map((p) => p.args.why)).toEqual(["opening camera settings"]);
    expect(sent("onboarding_open_permission")[0].args.kind).toBe("camera");
  });
});

describe("polling the camera's authorisation", () => {
  it("asks every 750 ms while undecided and sends the pick again once refused", async () => {
    vi.useFakeTimers();
    let camera = "ask";
    native.answer = (cmd, args) => {
      if (cmd === "onboarding_av_permission") return [true, args.camera ? camera : "allowed"];
      if (cmd === "get_video_settings") return [true, settings({ camera: true })];
      if (cmd === "video_chooser_data") return [true, { display: { id: 7 }, windows: [], home: true, foot: 0 }];
      return [true, null];
    };
    const m = new ChooserModel(7, page);
    await m.open();
    await settle();
    m.pickScreen();
    expect(m.polling()).toBe(true);
    native.posted = [];
    await vi.advanceTimersByTimeAsync(760);
    expect(sent("onboarding_av_permission")).toHaveLength(2);
    expect(readies()).toEqual([]);
    camera = "off";
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(readies()).toEqual([{ kind: "screen", display: 7 }]);
    expect(m.polling()).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(readies()).toHaveLength(1);
  });
});
