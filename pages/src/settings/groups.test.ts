// The groups of the Settings view and the targets that open them.
import { describe, expect, it } from "vitest";
import { groupFor } from "./groupTargets";

const groups = [
  { id: "general", title: "General", render: () => null },
  { id: "microphone", title: "Microphone", render: () => null },
  { id: "transcription", title: "Transcription", render: () => null },
];

describe("group targets", () => {
  it.each([
    [null, "general"],
    ["microphone", "microphone"],
    ["dictation", "transcription"],
    ["dictation/download", "transcription"],
    ["nothing-here", "general"],
  ])("opens %s at %s", (item, want) => {
    expect(groupFor(item, groups)).toBe(want);
  });
});
