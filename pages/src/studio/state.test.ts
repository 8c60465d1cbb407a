// The editor's state: an edit opened from a handed version keeps the saved one an undo away, undo
// holds its last fifty steps, the export's end clears its progress, and the preview's events move
// only what they carry.
import { describe, expect, it } from "vitest";
import { firstEdit, type StudioData, type StudioExportSpec } from "./logic";
import { STUDIO_START, UNDO_STEPS, studioReduce, type StudioAction, type StudioState } from "./state";

const data: StudioData = {
  path: "/videos/a.mp4",
  duration: 12,
  width: 1280,
  height: 720,
  cursor: [],
  clicks: [],
  zooms: [],
  saved: null,
  can_draw_pointer: true,
  has_computer_sound: false,
  has_keys: false,
  has_camera: false,
  camera_place: null,
  captions: [],
  words: [],
  transcribing: false,
  instant: false,
  camera_filmed: false,
  has_earlier_edit: false,
  exporting: false,
};
const first = firstEdit(data);
const exported = {
  path: "/videos/a-export.mp4",
  seconds: 12,
  bytes: 1000,
  saved_in: null,
  events: null,
  editable: false,
  transcript: null,
  guide: null,
  kept_days: null,
};
const padded = (padding: number): StudioExportSpec => ({ ...first, padding });

function run(actions: StudioAction[], from: StudioState = STUDIO_START): StudioState {
  return actions.reduce(studioReduce, from);
}

describe("opening an edit", () => {
  it("a handed version is shown with the saved edit one undo away", () => {
    const s = run([
      { type: "data", data },
      { type: "opened", edit: first, version: { style: padded(0.2), has_earlier_edit: true }, versionError: null },
    ]);
    expect(s).toMatchObject({ edit: { padding: 0.2 }, hasEarlier: true });
    expect(run([{ type: "undo" }], s).edit).toEqual(first);
  });

  it("without a version the saved edit shows and the undo steps stay; a failed take says why", () => {
    const changed = run([
      { type: "data", data },
      { type: "opened", edit: first, version: null, versionError: null },
      { type: "change", change: (e) => ({ ...e, padding: 0.3 }) },
    ]);
    const again = run([{ type: "opened", edit: padded(0.1), version: null, versionError: "The version could not be read" }], changed);
    expect(again.edit?.padding).toBe(0.1);
    expect(again.undo).toHaveLength(1);
    expect(again.status).toBe("The version could not be read");
  });

  it("a recording that is exporting shows the export's progress", () => {
    expect(run([{ type: "data", data: { ...data, exporting: true } }]).progress).toBe(0);
    expect(run([{ type: "data", data }]).progress).toBeNull();
  });
});

describe("changes and undo", () => {
  it("a change before the edit is in changes nothing", () => {
    expect(run([{ type: "change", change: (e) => ({ ...e, padding: 1 }) }])).toBe(STUDIO_START);
  });

  it("undo steps back through the changes and keeps the last fifty", () => {
    let s = run([{ type: "opened", edit: padded(0), version: null, versionError: null }]);
    for (let i = 1; i <= UNDO_STEPS + 5; i++) s = studioReduce(s, { type: "change", change: (e) => ({ ...e, padding: i }) });
    expect(s.undo).toHaveLength(UNDO_STEPS);
    expect(s.undo[0].padding).toBe(5);
    s = run([{ type: "undo" }, { type: "undo" }], s);
    expect(s.edit?.padding).toBe(UNDO_STEPS + 3);
    s = run(Array.from({ length: UNDO_STEPS + 3 }, () => ({ type: "undo" }) as const), s);
    expect(s.edit?.padding).toBe(5);
    expect(s.undo).toEqual([]);
  });
});

describe("export and preview", () => {
  it("the export's end or failure clears its progress and says so", () => {
    const exporting = run([{ type: "export-started" }, { type: "progress", value: 0.4 }]);
    expect(exporting.progress).toBe(0.4);
    expect(run([{ type: "progress", value: null }], exporting).progress).toBe(0);
    const done = run([{ type: "done", card: exported }], exporting);
    expect(done).toMatchObject({ progress: null, status: "Exported to /videos/a-export.mp4" });
    expect(run([{ type: "export-asked" }], done).card).toBeNull();
    expect(run([{ type: "done", card: null }], exporting)).toMatchObject({ progress: null, status: "Exported" });
    expect(run([{ type: "export-failed", payload: "noRoom" }], exporting)).toMatchObject({ progress: null, status: expect.stringMatching(/room/) });
  });

  it.each<[string, Record<string, unknown> | null, Partial<StudioState>]>([
    ["time and play state", { type: "time", t: 3.5, playing: true }, { time: 3.5, playing: true }],
    ["a time without a number", { type: "time", t: "x" }, { time: 1, playing: false }],
    ["the preview's duration", { type: "ready", duration: 9 }, { duration: 9 }],
    ["an error", { type: "error", message: "The preview stopped" }, { status: "The preview stopped" }],
    ["an unknown event", { type: "other", t: 8 }, { time: 1 }],
    ["no payload", null, { time: 1 }],
  ])("the preview's %s", (_, payload, want) => {
    const s = run([{ type: "seek", time: 1 }, { type: "preview", payload }]);
    expect(s).toMatchObject(want);
  });
});
