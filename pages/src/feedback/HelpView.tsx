// The Help view: the guide, the support address to copy, and the way to Send feedback.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/invoke";
import { HELP } from "./logic";
import { copyText } from "../app/text";
import "../app/switch.css";
import "./feedback.css";

export function copyLabel(state: "idle" | "copied" | "failed"): string {
  return state === "copied" ? HELP.copied : state === "failed" ? HELP.copyFailed : HELP.copy;
}

export function HelpView({ onFeedback }: { onFeedback: () => void }) {
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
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
    </section>
  );
}
