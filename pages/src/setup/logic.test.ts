// The set-up's rules: step names, where the flow starts, the flow's own state as a reducer, the
// model choices and their lines, the practice keys and guide, and the practice dictation as a
// reducer.
import { describe, expect, it } from "vitest";
import type { CaptureKeys } from "../app/dictationKey";
import {
  PRACTICE_START,
  checksModel,
  currentStage,
  decideStart,
  flowChoice,
  flowReducer,
  flowStart,
  guideDrawing,
  guideStages,
  heardCaptureKeys,
  heldDictation,
  practiceHeld,
  practiceKeySentence,
  ranHandsFree,
  mapStep,
  modelLine,
  modelMissing,
  modelOptions,
  permsEnough,
  practiceReducer,
  readPieces,
  shortcutLabel,
  stageOfAdded,
  type FlowAction,
  type FlowState,
  type GuideStage,
  type ModelEntry,
  type PracticeEvent,
  type PracticeState,
} from "./logic";

describe("step names", () => {
  it.each([
    ["shortcut", "model"],
    ["screenshot", "dictate"],
    ["practice", "dictate"],
    ["cloud", "finish"],
    ["cloud-practice", "finish"],
    ["recording", "finish"],
    ["permissions", "permissions"],
    ["finish", "finish"],
    ["Permissions", null],
    ["", null],
    [null, null],
  ])("%j leads to %j", (name, step) => {
    expect(mapStep(name)).toBe(step);
  });
});

describe("start decision", () => {
  const none = { onboardingCompleted: false, skippedStored: false, ended: false, storedStep: null };
  it("shows a first run from the start, or from the kept step", () => {
    expect(decideStart(none)).toEqual({ kind: "first-run", step: "welcome" });
    expect(decideStart({ ...none, storedStep: "model" })).toEqual({ kind: "first-run", step: "model" });
  });
  it.each([
    [{ onboardingCompleted: true }],
    [{ skippedStored: true }],
    [{ ended: true }],
  ])("a set-up done before (%j) asks for a replay step", (facts) => {
    expect(decideStart({ ...none, ...facts })).toEqual({ kind: "done", askReplay: true });
  });
  it("an unfinished kept step wins over a done set-up", () => {
    expect(decideStart({ ...none, ended: true, storedStep: "dictate" })).toEqual({ kind: "first-run", step: "dictate" });
    expect(decideStart({ ...none, ended: true, storedStep: "bogus" })).toEqual({ kind: "done", askReplay: true });
  });
});

const hf = (repo: string) => ({ HuggingFace: { repo_id: repo, revision: "main" } });
const catalogue: ModelEntry[] = [
  { id: "small-en", source: hf("org/tiny-en-model"), size_mb: 200, is_recommended: true, supported_languages: ["en"] },
  { id: "parakeet-en", source: hf("org/parakeet-unified-en"), size_mb: 600, is_recommended: true, supported_languages: ["en"] },
  { id: "nemotron", source: hf("org/nemotron-3.5-asr"), size_mb: 900, supported_languages: [] },
  { id: "whisper-medium", source: hf("org/whisper-medium"), size_mb: 1500, supports_language_detection: true, supported_languages: [] },
  { id: "local-missing", source: "Local", is_downloaded: false, supported_languages: ["en"] },
  { id: "pravik-demo-en", source: "Local", is_downloaded: true, supported_languages: ["en"] },
  { id: "german", source: hf("org/german-only"), supported_languages: ["de"] },
];

describe("model options", () => {
  const base = { models: catalogue, currentModel: "", language: "en", memoryGib: 16, pick: null, setupChosen: null };
  it("offers the preferred, the next and a Whisper model, with the downloaded one in third place", () => {
    const c = modelOptions(base);
    expect(c.options.map((m) => m.id)).toEqual(["parakeet-en", "nemotron", "pravik-demo-en"]);
    expect(c.selection?.id).toBe("pravik-demo-en");
  });
  it("puts the small recommended model first on 8 GiB", () => {
    const c = modelOptions({ ...base, memoryGib: 8 });
    expect(c.options[0].id).toBe("small-en");
  });
  it("follows the pick, then set-up's chosen model", () => {
    expect(modelOptions({ ...base, pick: "nemotron" }).selection?.id).toBe("nemotron");
    expect(modelOptions({ ...base, setupChosen: "parakeet-en" }).selection?.id).toBe("parakeet-en");
  });
  it("keeps to models of the language, and to detecting models when none fits", () => {
    const de = modelOptions({ ...base, language: "de" });
    expect(de.options.map((m) => m.id)).toContain("german");
    expect(de.options.map((m) => m.id)).not.toContain("parakeet-en");
    const fr = modelOptions({ ...base, models: catalogue.filter((m) => m.id !== "nemotron"), language: "fr" });
    expect(fr.options.map((m) => m.id)).toEqual(["whisper-medium"]);
  });
  it("never offers a local model that is not on disk", () => {
    const c = modelOptions({ ...base, models: [catalogue[4]] });
    expect(c.options).toEqual([]);
    expect(c.selection).toBeNull();
  });
});

describe("model lines", () => {
  it.each([
    [{ id: "pravik-demo-en", is_downloaded: true }, false, /345 English words.*not your own voice/],
    [{ id: "parakeet-en", size_mb: 611 }, false, /^Downloaded when you press Continue \(611 MB\)$/],
    [{ id: "whisper-medium", size_mb: 1500 }, false, /\(1\.5 GB\)$/],
    [{ id: "no-size" }, false, /^Downloaded when you press Continue$/],
    [{ id: "parakeet-en", size_mb: 611 }, true, /^Downloading…$/],
    [{ id: "other", is_downloaded: true }, false, /^Already on this computer$/],
  ])("%j (downloading %j) reads %s", (m, downloading, line) => {
    expect(modelLine(m as ModelEntry, downloading)).toMatch(line);
  });
});

describe("practice keys", () => {
  // Replays key events and the stop as the practice hook reads them; the answer the stop gives.
  const replay = (timeline: [string, number][], stop: (at: number, lastRelease: number | null, free: boolean) => boolean) => {
    let lastRelease: number | null = null;
    let free = false;
    let answer: boolean | null = null;
    for (const [what, at] of timeline) {
      if (what === "down" && ranHandsFree(at, lastRelease)) free = true;
      if (what === "up") lastRelease = at;
      if (what === "stop") answer = stop(at, lastRelease, free);
    }
    return answer;
  };
  it.each([
    [1000, 800, false, true],
    [1000, 500, false, false],
    [1000, 800, true, false],
    [1000, null, false, false],
  ])("stop %i, release %j, hands-free %j: held %j", (stop, release, free, held) => {
    expect(heldDictation(stop, release, free)).toBe(held);
  });
  // A timeline of key events and the stop, replayed the way the practice hook reads them: a held
  // key's release may come long before its stop arrives without the try counting as hands-free.
  it.each([
    ["held, stop 200 ms after the release", [["down", 0], ["up", 3000], ["stop", 3200]], true],
    ["held, stop at once", [["down", 0], ["up", 3000], ["stop", 3010]], true],
    ["tapped to start and to stop", [["down", 0], ["up", 90], ["down", 3000], ["stop", 3020], ["up", 3080]], false],
    ["tapped, stopped by the second release", [["down", 0], ["up", 90], ["down", 3000], ["up", 3080], ["stop", 3100]], false],
  ] as [string, [string, number][], boolean][])("%s", (_, timeline, held) => {
    const answer = replay(timeline, heldDictation);
    expect(answer).toBe(held);
  });
  // The program's word on how the stop came wins over the key times, which a busy machine delays;
  // the times are only the guess for a stop that did not say.
  it.each([
    ["said held, its stop long after the release", true, [["down", 0], ["up", 3000], ["stop", 5200]], true, "You held the key while you spoke."],
    ["said held, though it looked hands-free", true, [["down", 0], ["up", 90], ["down", 3000], ["up", 3080], ["stop", 3600]], true, "You held the key while you spoke."],
    ["said tapped, its stop right after a release", false, [["down", 0], ["up", 90], ["down", 3000], ["up", 3080], ["stop", 3100]], false, "You tapped the key to start and to stop."],
    ["said tapped in press to start, press to stop", false, [["down", 0], ["up", 3000], ["stop", 3010]], false, "You tapped the key to start and to stop."],
    ["not said: guessed held", undefined, [["down", 0], ["up", 3000], ["stop", 3010]], true, "You held the key while you spoke."],
    ["not said: guessed tapped", undefined, [["down", 0], ["up", 3000], ["stop", 5200]], false, "You tapped the key to start and to stop."],
  ] as [string, boolean | undefined, [string, number][], boolean, string][])("%s", (_, said, timeline, held, sentence) => {
    const answer = replay(timeline, (at, lastRelease, free) => practiceHeld(said, at, lastRelease, free));
    expect(answer).toBe(held);
    expect(practiceKeySentence(answer === true)).toBe(sentence);
  });
  it("names shortcuts for people", () => {
    expect(shortcutLabel("ctrl+alt+space")).toBe("Ctrl + Alt + Space");
    expect(shortcutLabel("")).toBe("Off");
  });
});

describe("the practice guide", () => {
  it.each([
    [{ pushToTalk: true, drawing: "pen", screenshotKeys: true }, ["tap", "finish"]],
    [{ pushToTalk: false, drawing: "pen", screenshotKeys: true }, ["tap", "draw", "shot", "copy", "finish"]],
    [{ pushToTalk: false, drawing: "hold", screenshotKeys: false }, ["tap", "draw", "shot", "copy", "finish"]],
    [{ pushToTalk: false, drawing: "off", screenshotKeys: true }, ["tap", "shot", "copy", "finish"]],
    [{ pushToTalk: false, drawing: "off", screenshotKeys: false }, ["tap", "copy", "finish"]],
  ])("%o has the stages %o", (facts, stages) => {
    expect(guideStages(facts)).toEqual(stages);
  });

  it("moves on as captures are added or stages skipped", () => {
    const stages = guideStages({ pushToTalk: false, drawing: "pen", screenshotKeys: true });
    const none = new Set<GuideStage>();
    expect(currentStage(stages, false, none, none)).toBe("tap");
    expect(currentStage(stages, true, none, none)).toBe("draw");
    const drew = new Set<GuideStage>([stageOfAdded("drawing")!]);
    expect(currentStage(stages, true, drew, none)).toBe("shot");
    // A screenshot taken before the drawing still leaves the drawing to do.
    expect(currentStage(stages, true, new Set<GuideStage>(["shot"]), none)).toBe("draw");
    expect(currentStage(stages, true, drew, new Set<GuideStage>(["shot"]))).toBe("copy");
    expect(currentStage(stages, true, new Set<GuideStage>(["draw", "shot", "copy"]), none)).toBe("finish");
    expect(currentStage(["tap", "finish"], true, none, none)).toBe("finish");
  });

  it.each([
    ["drawing", "draw"],
    ["screenshot", "shot"],
    ["text", "copy"],
    ["removed", null],
    [7, null],
  ])("an added %s marks %s", (kind, stage) => {
    expect(stageOfAdded(kind)).toBe(stage);
  });

  it("reads the pieces it knows and drops the rest", () => {
    expect(
      readPieces([
        { kind: "words", text: "Look here" },
        { kind: "screenshot", n: 1, image: "/a/01.png", thumb: "/a/01.thumb.png", drawn: false },
        { kind: "text", id: 2, text: "copied" },
        { kind: "screenshot", image: "/no-number.png" },
        { kind: "video" },
        null,
      ]),
    ).toEqual([
      { kind: "words", text: "Look here" },
      { kind: "screenshot", n: 1, image: "/a/01.png", thumb: "/a/01.thumb.png", drawn: false },
      { kind: "text", id: 2, text: "copied" },
    ]);
    expect(readPieces("nothing")).toEqual([]);
  });
});

describe("the practice dictation", () => {
  const shot = { kind: "shot", n: 1 } as unknown as PracticeState["added"][number];
  const run = (events: PracticeEvent[], from: PracticeState = PRACTICE_START) => events.reduce(practiceReducer, from);
  const afterTry = run([
    { type: "recording", on: true },
    { type: "added", pieces: [shot], stage: "shot" },
    { type: "skip", stage: "draw" },
    { type: "recording", on: false, held: true },
    { type: "dictation", text: "hello there", pieces: [shot] },
  ]);

  it("runs a try from the tap to its text, ticking what was added and skipped", () => {
    expect(afterTry).toMatchObject({ stage: "done", text: "hello there", held: true, nothing: false, added: [shot], result: [shot] });
    expect([...afterTry.done]).toEqual(["shot"]);
    expect([...afterTry.skipped]).toEqual(["draw"]);
  });

  it.each([
    ["a try with no text goes back to the tap and says so", [{ type: "dictation", text: "  ", pieces: [] }], { stage: "tap", nothing: true, text: "hello there" }],
    ["a new recording clears the last try's guide and pieces", [{ type: "recording", on: true }], { stage: "recording", nothing: false, added: [] }],
    ["a cancel goes back to the tap", [{ type: "recording", on: true }, { type: "cancelled" }], { stage: "tap" }],
    ["arming a new round goes back to the tap", [{ type: "armed" }], { stage: "tap", nothing: false }],
    ["a piece that ticks no stage still shows", [{ type: "added", pieces: [], stage: null }], { added: [] }],
  ] as [string, PracticeEvent[], Partial<PracticeState>][])("%s", (_what, events, expected) => {
    const s = run(events, afterTry);
    expect(s).toMatchObject(expected);
  });

  it("starts each recording with nothing ticked or skipped", () => {
    const s = run([{ type: "recording", on: true }], afterTry);
    expect(s.done.size + s.skipped.size).toBe(0);
    expect(run([{ type: "added", pieces: [], stage: null }], afterTry).done).toBe(afterTry.done);
  });
});

describe("the flow", () => {
  const settings = (o: Record<string, unknown> = {}) => ({ autostart_enabled: false, ...o }) as FlowState["settings"] & object;
  const run = (actions: FlowAction[], from: FlowState) => actions.reduce(flowReducer, from);
  const first = flowStart("first-run", "welcome");
  const replay = flowStart("replay", "model");

  it("starts on its step at the engine on this computer, 60 free minutes, and login ticked on a first run only", () => {
    expect(first).toMatchObject({ step: "welcome", engine: "mac", engineInEffect: "mac", freeMinutes: 60, openAtLogin: true });
    expect(first.memory).toBeUndefined();
    expect(first.models).toBeNull();
    expect(replay).toMatchObject({ step: "model", openAtLogin: false });
  });

  it.each<[string, FlowState, FlowAction[], Partial<FlowState>]>([
    ["a replay shows the login setting as it is", replay, [{ type: "settings", settings: settings({ autostart_enabled: true }) }], { openAtLogin: true }],
    ["a first run keeps login ticked whatever the setting", first, [{ type: "settings", settings: settings() }], { openAtLogin: true }],
    ["the user's tick wins until the settings are read again", first, [{ type: "open-at-login", on: false }], { openAtLogin: false }],
    ["a replay starts at the engine in effect", replay, [{ type: "cloud", engine: "minutes", freeMinutes: 12 }], { engine: "minutes", engineInEffect: "minutes", freeMinutes: 12 }],
    ["a first run starts on this computer whatever is in effect", first, [{ type: "cloud", engine: "minutes", freeMinutes: 60 }], { engine: "mac", engineInEffect: "minutes" }],
    ["choosing an engine does not put it in effect", first, [{ type: "engine", engine: "minutes" }], { engine: "minutes", engineInEffect: "mac" }],
    ["an engine put in effect by the native side", first, [{ type: "engine", engine: "minutes" }, { type: "engine-chosen", engine: "minutes" }], { engineInEffect: "minutes" }],
    ["Continue works with the last error gone", first, [{ type: "error", message: "no" }, { type: "continue" }], { busy: true, error: null }],
    ["a failure keeps the step and says so", first, [{ type: "continue" }, { type: "error", message: "no" }, { type: "busy", on: false }], { step: "welcome", busy: false, error: "no" }],
    ["another step starts without the last one's error", first, [{ type: "error", message: "no" }, { type: "go", step: "permissions" }], { step: "permissions", error: null }],
    ["going to the step already shown keeps its error", first, [{ type: "error", message: "no" }, { type: "go", step: "welcome" }], { error: "no" }],
    ["a permission acted on is remembered", first, [{ type: "acted-on", kind: "screen" }], { actedOn: "screen" }],
    ["a capture that could not start says so until the next try", first, [{ type: "capture-message", message: "no" }, { type: "capture-message", message: null }], { captureMessage: null }],
  ])("%s", (_name, from, actions, want) => {
    expect(run(actions, from)).toMatchObject(want);
  });

  const model = (o: Partial<ModelEntry>): ModelEntry => ({ id: "m", source: { HuggingFace: { repo_id: o.id } }, ...o });
  const list = [model({ id: "a-parakeet-unified-en" }), model({ id: "b", is_downloaded: true }), model({ id: "c", supported_languages: ["de"] })];

  it("offers models for English until the settings load, then for their language, keeping the pick", () => {
    const loaded = run([{ type: "models", models: list }], first);
    expect(flowChoice(loaded).options.map((o) => o.id)).toEqual(["a-parakeet-unified-en", "b"]);
    const german = run([{ type: "settings", settings: settings({ selected_language: "de" }) }], loaded);
    expect(flowChoice(german).options.map((o) => o.id)).toEqual(["a-parakeet-unified-en", "b", "c"]);
    expect(flowChoice(run([{ type: "pick", id: "c" }], german)).selection?.id).toBe("c");
    const chosen = run([{ type: "setup-model", model: { model: "b", chosen: true } }], loaded);
    expect(flowChoice(chosen).selection?.id).toBe("b");
  });

  const ready: FlowAction[] = [
    { type: "models", models: list },
    { type: "settings", settings: settings() },
    { type: "setup-model", model: { state: "done" } },
    { type: "go", step: "dictate" },
  ];
  it.each<[string, FlowState, FlowAction[], boolean]>([
    ["a first run practising with everything known", first, ready, true],
    ["on the summary too", first, [...ready, { type: "go", step: "finish" }], true],
    ["not on the capture step", first, [...ready, { type: "go", step: "capture" }], false],
    ["not in a replay", flowStart("replay", "welcome"), ready, false],
    ["not with the minutes in effect", first, [...ready, { type: "engine-chosen", engine: "minutes" }], false],
    ["not while downloading", first, [...ready, { type: "setup-model", model: { state: "downloading" } }], false],
    ["not before the model list loads", first, ready.filter((a) => a.type !== "models"), false],
    ["not before set-up's model is known", first, ready.filter((a) => a.type !== "setup-model"), false],
  ])("checks that a model is left: %s", (_name, from, actions, want) => {
    expect(checksModel(run(actions, from))).toBe(want);
  });

  it.each([
    ["b", undefined, false],
    [null, "b", false],
    ["a-parakeet-unified-en", "c", true],
    [null, null, true],
  ])("with current model %j and the settings' %j, missing is %j", (current, selected, want) => {
    expect(modelMissing(list, current, selected)).toBe(want);
  });

  it.each([
    ["allowed", "allowed", true],
    ["allowed", "off", false],
    ["ask", "allowed", false],
  ] as const)("goes on from the permissions with microphone %s and typing %s: %j", (microphone, accessibility, want) => {
    expect(permsEnough({ microphone, accessibility, screen: "off", camera: "off" })).toBe(want);
  });
});

describe("the capture keys the guide may name", () => {
  const list = [
    { id: "quick_screenshot", current_binding: "super+shift+4" },
    { id: "marker_draw", current_binding: "control+alt+2" },
  ];
  it.each<[string, CaptureKeys | null, string, Record<string, string>, string[]]>([
    ["heard", { reach: "listening", refused: [] }, "pen", { quick_screenshot: "super+shift+4", marker_draw: "control+alt+2" }, ["tap", "draw", "shot", "copy", "finish"]],
    ["not read", null, "hold", { quick_screenshot: "super+shift+4", marker_draw: "control+alt+2" }, ["tap", "draw", "shot", "copy", "finish"]],
    ["screenshot refused", { reach: "listening", refused: ["quick_screenshot"] }, "off", { quick_screenshot: "", marker_draw: "control+alt+2" }, ["tap", "copy", "finish"]],
    // No key is heard: neither drawing nor the screenshot key is offered.
    ["nothing listens", { reach: "unavailable", refused: [] }, "pen", { quick_screenshot: "", marker_draw: "" }, ["tap", "copy", "finish"]],
  ])("%s", (_, keys, drawing, named, stages) => {
    const k = heardCaptureKeys(list, keys);
    expect(k).toEqual(named);
    expect(guideStages({ pushToTalk: false, drawing: guideDrawing(drawing, keys), screenshotKeys: !!k.quick_screenshot })).toEqual(stages);
  });
});
