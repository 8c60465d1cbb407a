// The Settings view as far as this page has it: the General section's Privacy group.
import { useState } from "react";
import { PrivacyGroup } from "./PrivacyGroup";
import "../app/switch.css";
import "../feedback/feedback.css";

export function SettingsPrivacy() {
  const [notice, setNotice] = useState<string | null>(null);
  return (
    <section className="fb-view">
      <h1>Settings</h1>
      {notice && (
        <div className="fb-toast" role="alert" onClick={() => setNotice(null)}>
          {notice}
        </div>
      )}
      <PrivacyGroup notify={setNotice} />
    </section>
  );
}
