// The one word the user gets when the settings file could not be read at start-up: the defaults
// are in use and the old file was kept aside. The program gives the notice once per run; it
// stays until the user dismisses it.
import { useEffect, useState } from "react";
import { CircleAlert } from "lucide-react";
import { invoke } from "../bridge";

export function SettingsFileNotice() {
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke("take_settings_file_notice").then(
      (notice) => {
        if (live && notice) setMessage(notice.message);
      },
      (error) => console.error("Failed to read the settings file notice:", error),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!message) return null;
  return (
    <div className="settings-file-notice" role="alert" aria-label="Settings file">
      <CircleAlert size={16} aria-hidden />
      <div className="settings-file-notice-text">{message}</div>
      <button type="button" className="settings-file-notice-button" onClick={() => setMessage(null)}>
        OK
      </button>
    </div>
  );
}
