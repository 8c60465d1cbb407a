// Text helpers every view shares: putting text on the clipboard, and the words of a failure.

// Puts text on the clipboard; rejects when the engine refuses both ways.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Older engines: a hidden text field and the copy command.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("copy refused");
}

// The text of a failure: a command's error text as it came, an Error's message, and anything else
// as JSON (or `fallback` when one is given, for a view that would rather say something plain).
export function errorText(e: unknown, fallback?: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (fallback !== undefined) return fallback;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
