// The Help view: the guide, the support address to copy, the way to Send feedback, the keys that
// work anywhere as they are set now, and what this program is with its version.
import { useEffect, useState } from "react";
import { commands } from "../bridge/commands";
import { useCommand } from "../bridge/hooks";
import { invoke } from "../bridge/invoke";
import { currentCaptureKeys, watchCaptureKeys } from "../app/startup";
import { CAPTURES_FROM_TRAY, desktopKeySentence, readDesktopKeys } from "../app/dictationKey";
import { ABOUT, HELP, helpShortcuts, type ShortcutLine } from "./logic";
import { copyText } from "../app/text";
import "../app/switch.css";
import "./feedback.css";

export function copyLabel(state: "idle" | "copied" | "failed"): string {
  return state === "copied" ? HELP.copied : state === "failed" ? HELP.copyFailed : HELP.copy;
}

export function HelpView({ onFeedback, onShortcuts }: { onFeedback: () => void; onShortcuts: () => void }) {
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const [captureKeys, setCaptureKeys] = useState(currentCaptureKeys());
  useEffect(() => watchCaptureKeys(setCaptureKeys), []);
  const versionRead = useCommand(
    () =>
      invoke<string>("plugin:app|version").catch((e: unknown) => {
        console.warn("Couldn't read the version:", e);
        throw e;
      }),
    [],
  ).data;
  const version = typeof versionRead === "string" ? versionRead : null;
  // Whether this desktop lets Pravik hear keys at all, and which it refused.
  const heard = useCommand(readDesktopKeys, []).data ?? null;
  const noKeys = heard !== null && (heard.capture.reach === "unavailable" || heard.dictation.reach === "unavailable");
  // The keys as they are set now; without the settings, the capture keys alone.
  const shortcuts =
    useCommand(async (): Promise<ShortcutLine[]> => {
      const r = await commands.getAppSettings().catch(() => null);
      return helpShortcuts(r && r.status === "ok" ? Object.values(r.data.bindings ?? {}) : [], captureKeys, heard?.capture ?? null, heard?.dictation ?? null);
    }, [captureKeys, heard]).data ?? null;
  useEffect(() => {
    if (copy === "idle") return;
    const t = setTimeout(() => setCopy("idle"), 1600);
    return () => clearTimeout(t);
  }, [copy]);
  return (
    <section className="fb-view">
      <h1>{HELP.title}</h1>
      <p className="fb-lead">{HELP.lead}</p>
      <ul className="fb-ways" aria-label={HELP.ways}>
        <li>
          <span className="fb-icon" aria-hidden="true">?</span>
          <div>
            <strong>{HELP.guideTitle}</strong>
            <p>{HELP.guideBody}</p>
          </div>
          <button
            onClick={() =>
              invoke("plugin:opener|open_url", { url: HELP.guideUrl }).catch((e: unknown) =>
                console.warn("Couldn't open the help guide:", e),
              )
            }
          >
            {HELP.guideOpen}
          </button>
        </li>
        <li>
          <span className="fb-icon" aria-hidden="true">✉</span>
          <div>
            <strong>{HELP.emailTitle}</strong>
            <p>{HELP.emailBody}</p>
            <span className="fb-address">{HELP.supportEmail}</span>
          </div>
          <button
            onClick={() =>
              copyText(HELP.supportEmail)
                .then(() => setCopy("copied"))
                .catch(() => setCopy("failed"))
            }
          >
            {copyLabel(copy)}
          </button>
          <span className="fb-hidden" role="status">
            {copy === "idle" ? "" : copyLabel(copy)}
          </span>
        </li>
        <li>
          <span className="fb-icon" aria-hidden="true">✎</span>
          <div>
            <strong>{HELP.feedbackTitle}</strong>
            <p>{HELP.feedbackBody}</p>
          </div>
          <button className="fb-primary" onClick={onFeedback}>
            {HELP.feedbackOpen}
          </button>
        </li>
      </ul>
      <section className="fb-help-part" aria-labelledby="help-keys">
        <h2 id="help-keys">{ABOUT.shortcutsTitle}</h2>
        {noKeys && heard ? (
          <div data-testid="help-no-keys">
            <p className="fb-lead">{desktopKeySentence(heard.dictation.advice)}</p>
            <p>{CAPTURES_FROM_TRAY}</p>
          </div>
        ) : (
          <p className="fb-lead">{ABOUT.shortcutsLead}</p>
        )}
        {!noKeys && shortcuts && shortcuts.length === 0 ? <p>{ABOUT.shortcutsNone}</p> : null}
        {shortcuts && shortcuts.length > 0 ? (
          <table className="fb-keylist" data-testid="help-shortcuts">
            <tbody>
              {shortcuts.map((l) => (
                <tr key={l.name}>
                  <td>{l.name}</td>
                  <td>
                    {l.keys.map((k, i) => (
                      <span key={i}>
                        {i > 0 ? " + " : ""}
                        <kbd>{k}</kbd>
                      </span>
                    ))}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
        <button onClick={onShortcuts}>{ABOUT.shortcutsChange}</button>
      </section>
      <section className="fb-help-part" aria-labelledby="help-about" data-testid="help-about">
        <h2 id="help-about">{ABOUT.title}</h2>
        <p>{ABOUT.body}</p>
        <p className="fb-version">{ABOUT.version(version)}</p>
      </section>
    </section>
  );
}
