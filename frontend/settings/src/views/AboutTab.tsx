// The About view: the version with the update action, the website and the feedback page.
import { useEffect, useState } from "react";
import { ArrowUpCircle, Loader2, MessageSquare, RefreshCw } from "lucide-react";
import { app } from "../bridge";
import { SettingsCard, SettingsRow } from "../components/Settings";
import { useUpdate } from "../update";
import { WEBSITE_URL } from "../deployment";

/** Shown when the shell cannot say which version runs. */
export const UNKNOWN_VERSION = "unknown";

const websiteHost = () => new URL(WEBSITE_URL).host;
const websiteAddress = () => `https://${websiteHost()}`;

function UpdateAction() {
  const { status, checkNow, installAndRestart } = useUpdate();
  switch (status) {
    case "ready":
      return (
        <button type="button" className="about-button accent" onClick={installAndRestart}>
          <ArrowUpCircle size={13} aria-hidden />
          Restart to upgrade
        </button>
      );
    case "downloading":
      return (
        <span className="about-label">
          <Loader2 size={13} className="spin" aria-hidden />
          Upgrading...
        </span>
      );
    case "installing":
      return (
        <span className="about-label accent">
          <Loader2 size={13} className="spin" aria-hidden />
          Restarting...
        </span>
      );
    case "checking":
      return (
        <button type="button" className="about-button checking" disabled>
          <Loader2 size={13} className="spin" aria-hidden />
          Checking...
        </button>
      );
    default:
      return (
        <button type="button" className="about-button" onClick={checkNow}>
          <RefreshCw size={13} aria-hidden />
          Check for updates
        </button>
      );
  }
}

export function AboutTab({ triggerUpdateCheck }: { triggerUpdateCheck: number }) {
  const [version, setVersion] = useState("...");
  const { answerRequests } = useUpdate();

  useEffect(() => {
    let live = true;
    app.getVersion().then(
      (v) => live && setVersion(String(v)),
      () => live && setVersion(UNKNOWN_VERSION),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => answerRequests(triggerUpdateCheck), [triggerUpdateCheck, answerRequests]);

  return (
    <div className="about-tab">
      <SettingsCard>
        <SettingsRow title="Version">
          <span className="about-version">{version}</span>
          <UpdateAction />
        </SettingsRow>
        <SettingsRow title="Website">
          <button type="button" className="about-link" onClick={() => void app.openUrl(websiteAddress()).catch(() => {})}>
            {websiteHost()}
          </button>
        </SettingsRow>
        <SettingsRow title="Feedback">
          <button
            type="button"
            className="about-button"
            onClick={() => void app.openUrl(`${websiteAddress()}/?feedback=1`).catch(() => {})}
          >
            <MessageSquare size={13} aria-hidden />
            Send feedback
          </button>
        </SettingsRow>
      </SettingsCard>
    </div>
  );
}
