// The set-up's first step: what Pravik does, shown as text being typed.

export function Welcome() {
  return (
    <div className="su-body">
      <h1>Speak, and your words are typed for you</h1>
      <p className="su-lead">
        Pravik turns what you say into text in whatever application is in front: hold or tap your shortcut, speak,
        and the words appear where your cursor is.
      </p>
      <div className="su-example" aria-label="An example">
        <div className="su-example-bar">
          <span />
          <span />
          <span />
        </div>
        <p>
          Hi Sam, thanks for the notes from today. I have added the two changes we talked about and sent the draft to
          the team<span className="su-caret" />
        </p>
      </div>
      <p className="su-note">Setting up takes about two minutes.</p>
    </div>
  );
}
