// The set-up's rules: step names, where the flow starts, the model choices and their lines, the
// practice keys and guide, and the practice dictation as a reducer.
import { describe, expect, it } from "vitest";
import {
  PRACTICE_START,
  currentStage,
  decideStart,
  guideStages,
  heldDictation,
  mapStep,
  modelLine,
  modelOptions,
  practiceReducer,
  readPieces,
  shortcutLabel,
  stageOfAdded,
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
  it.each([
    [1000, 800, false, true],
    [1000, 500, false, false],
    [1000, 800, true, false],
    [1000, null, false, false],
  ])("stop %i, release %j, hands-free %j: held %j", (stop, release, free, held) => {
    expect(heldDictation(stop, release, free)).toBe(held);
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
