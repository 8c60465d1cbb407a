// The recording pages' texts, under "brindlewave" → "video", with {{name}} filled in.
export const videoTexts = {
  bar: {
    label: "Recording controls",
    stop: "Stop recording",
    pause: "Pause",
    resume: "Carry on recording",
    restart: "Start again",
    delete: "Delete this recording",
    drag: "Drag to move",
    paused: "Paused",
    starting: "Starting…",
    finishing: "Finishing…",
    askRestart: "Start over?",
    askDelete: "Delete this take?",
    askEscape: "Discard recording?",
    confirmRestart: "Start over",
    confirmDelete: "Delete",
    confirmEscape: "Discard",
    keep: "Keep",
    escKey: "esc",
    draw: "Draw on the screen",
    stopDrawing: "Stop drawing",
    markShots_one: "{{count}} screenshot of what you marked",
    markShots_other: "{{count}} screenshots of what you marked",
    dropTake: "Throw away the last take",
    dropTakeLabel: "Throw away the last take ({{length}}). The video goes back to before it.",
    started: { title: "Recording", detail: "· {{keyRecord}} to stop" },
    noDrawing: {
      title: "Drawing isn't filmed in a window recording",
      detail: "Record an area or the whole screen to draw on it.",
    },
    warning: {
      restarting: { title: "macOS stopped the recording", detail: "Starting it again…" },
      recovered: { title: "Recording again", detail: "macOS stopped it for {{seconds}} s. That moment isn't in the video." },
      micSilent: { title: "No sound from your microphone", detail: "Check it, or stop and choose another." },
      lowDisk: { title: "Your Mac is nearly full", detail: "macOS may stop the recording to free up space." },
    },
    holdOption: "hold ⌥",
  },
  countdown: {
    label: "Recording starts in {{seconds}}",
    studio: "Studio recording",
    cancel: "· {{keyRecord}} to cancel",
  },
} as const;

export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (all, name: string) => (name in values ? String(values[name]) : all));
}
