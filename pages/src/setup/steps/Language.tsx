// The set-up's language step: English, detect it, or another language.

const LANGUAGES: [string, string][] = [
  ["en", "English"],
  ["de", "German"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["pl", "Polish"],
  ["cs", "Czech"],
  ["sv", "Swedish"],
  ["da", "Danish"],
  ["uk", "Ukrainian"],
  ["ru", "Russian"],
  ["bg", "Bulgarian"],
  ["tr", "Turkish"],
  ["ar", "Arabic"],
  ["he", "Hebrew"],
  ["hi", "Hindi"],
  ["ne", "Nepali"],
  ["ja", "Japanese"],
  ["ko", "Korean"],
  ["zh-Hans", "Chinese (simplified)"],
  ["zh-Hant", "Chinese (traditional)"],
  ["vi", "Vietnamese"],
  ["id", "Indonesian"],
  ["ca", "Catalan"],
];

export function Language({ language, busy, onChoose }: { language: string; busy: boolean; onChoose: (l: string) => void }) {
  return (
    <div className="su-body">
      <h1>Which language do you speak?</h1>
      <p className="su-lead">Pravik listens for this language. You can change it later in Settings.</p>
      <div className="su-choices">
        <button className={language === "en" ? "su-choice active" : "su-choice"} disabled={busy} onClick={() => onChoose("en")}>
          <strong>English</strong>
          <span>The best accuracy for English</span>
        </button>
        <button className={language === "auto" ? "su-choice active" : "su-choice"} disabled={busy} onClick={() => onChoose("auto")}>
          <strong>Detect it</strong>
          <span>Pravik finds the language each time</span>
        </button>
      </div>
      <label className="su-select">
        <span>Another language</span>
        <select value={LANGUAGES.some(([c]) => c === language) ? language : ""} disabled={busy} onChange={(e) => onChoose(e.target.value)}>
          <option value="" disabled>
            Choose…
          </option>
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
