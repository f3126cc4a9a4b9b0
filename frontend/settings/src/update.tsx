// The update flow: one update at a time, checked after a pre-flight, downloaded and installed by
// the updater add-on with progress, then a restart on the user's request.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowUpCircle, Loader2 } from "lucide-react";
import { app, invoke, updater, type DownloadEvent } from "./bridge";
import { showToast } from "./components/Toasts";
import { errorText } from "./errors";

export type UpdateStatus = "idle" | "checking" | "up-to-date" | "downloading" | "ready" | "installing" | "error";

export const AUTO_CHECK_DELAY_MS = 5000;
export const UP_TO_DATE_MS = 3000;

export interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  progress: number;
  checkNow: () => void;
  installAndRestart: () => void;
  /**
   * Starts one check by the user for each "check-for-updates" request counted up to `count` that
   * no view has answered yet; a view created later does not check again for old requests.
   */
  answerRequests: (count: number) => void;
}

const OUTSIDE: UpdateState = {
  status: "idle",
  version: null,
  progress: 0,
  checkNow: () => {},
  installAndRestart: () => {},
  answerRequests: () => {},
};
const UpdateContext = createContext<UpdateState>(OUTSIDE);

export const useUpdate = () => useContext(UpdateContext);

// The install swaps the installed folder for the new one in one rename beside it: it fails across
// disk volumes, and where the user may not write that folder or the folder around it.
const DIFFERENT_VOLUME =
  "Quelvo's folder is on a different disk volume than the folder around it, so it cannot be replaced in place. Move the Quelvo folder onto one volume and try again.";
const CANNOT_REPLACE =
  "Quelvo couldn't replace the installed app. Make sure you can write to its folder and the folder around it, or update Quelvo with the package manager that installed it.";

/** The user's text for an update failure. */
export function describeUpdateError(text: string): string {
  const lower = text.toLowerCase();
  if (lower.includes("os error 18") || lower.includes("cross-device link")) return DIFFERENT_VOLUME;
  if (lower.includes("failed to move the new app into place") || lower.includes("permission denied")) return CANNOT_REPLACE;
  return text;
}

/**
 * The toast for an update that the program found and began on its own and that then failed: the
 * user did not ask for it, so the text says which update it was before why it failed.
 */
export function automaticUpdateFailure(version: string, reason: string): string {
  return `The automatic update to Quelvo ${version} failed. ${reason}`;
}

export function UpdateController({ children }: { children: ReactNode }) {
  const [status, setStatusState] = useState<UpdateStatus>("idle");
  const statusRef = useRef<UpdateStatus>("idle");
  const [version, setVersion] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const live = useRef(true);
  const upToDateTimer = useRef<number | undefined>(undefined);

  const setStatus = (next: UpdateStatus) => {
    statusRef.current = next;
    if (live.current) setStatusState(next);
  };

  const check = useCallback(async (byUser: boolean) => {
    const now = statusRef.current;
    if (now === "checking" || now === "downloading" || now === "installing" || now === "ready") return;
    setStatus("checking");
    let offered: string | null = null;
    try {
      const preflight = await invoke("get_update_preflight");
      if (!preflight.canUpdateInPlace) {
        throw new Error(preflight.issues?.[0] ?? `In-app update is unavailable from ${preflight.bundlePath}.`);
      }
      const update = await updater.check();
      if (!update) {
        setStatus("up-to-date");
        if (byUser) showToast("info", "Quelvo is already up to date.");
        window.clearTimeout(upToDateTimer.current);
        upToDateTimer.current = window.setTimeout(() => {
          if (statusRef.current === "up-to-date") setStatus("idle");
        }, UP_TO_DATE_MS);
        return;
      }
      offered = update.version;
      if (live.current) {
        setVersion(update.version);
        setProgress(0);
      }
      setStatus("downloading");
      let total = 0;
      let received = 0;
      await updater.downloadAndInstall(update, (message: DownloadEvent) => {
        if (!live.current) return;
        if (message.event === "Started") {
          total = message.data?.contentLength ?? 0;
        } else if (message.event === "Progress") {
          received += message.data?.chunkLength ?? 0;
          // A server may send more than its Content-Length announced: the badge stops at 100 %.
          if (total > 0) setProgress(Math.min(100, Math.round((received * 100) / total)));
        } else if (message.event === "Finished") {
          setProgress(100);
        }
      });
      setStatus("ready");
    } catch (error) {
      const text = errorText(error);
      console.error("Update check/download failed:", text);
      if (byUser) showToast("error", describeUpdateError(text));
      // A failed automatic check stays quiet (no network at start-up is common); an update that
      // was found and then failed is told.
      else if (offered !== null) showToast("error", automaticUpdateFailure(offered, describeUpdateError(text)));
      setStatus("error");
    }
  }, []);

  const checkNow = useCallback(() => void check(true), [check]);

  const answered = useRef(0);
  const answerRequests = useCallback(
    (count: number) => {
      if (count <= answered.current) return;
      answered.current = count;
      void check(true);
    },
    [check],
  );

  const installAndRestart = useCallback(() => {
    if (statusRef.current !== "ready") return;
    setStatus("installing");
    app.restart().catch((error) => {
      console.error("Relaunch failed:", errorText(error));
      setStatus("error");
    });
  }, []);

  useEffect(() => {
    live.current = true;
    const timer = window.setTimeout(() => void check(false), AUTO_CHECK_DELAY_MS);
    return () => {
      live.current = false;
      window.clearTimeout(timer);
      window.clearTimeout(upToDateTimer.current);
    };
  }, [check]);

  return (
    <UpdateContext.Provider value={{ status, version, progress, checkNow, installAndRestart, answerRequests }}>{children}</UpdateContext.Provider>
  );
}

/** The update's state at the bottom of the sidebar. */
export function UpdateBadge() {
  const { status, version, progress, installAndRestart } = useUpdate();
  if (status === "downloading") {
    return (
      <div className="update-badge">
        <Loader2 size={13} className="spin" aria-hidden />
        Updating... {progress}%
      </div>
    );
  }
  if (status === "ready") {
    return (
      <button type="button" className="update-badge ready" onClick={installAndRestart}>
        <ArrowUpCircle size={15} aria-hidden />
        <span className="update-badge-text">
          <span>v{version} available</span>
          <span className="update-badge-sub">Restart to update</span>
        </span>
      </button>
    );
  }
  if (status === "installing") {
    return (
      <div className="update-badge installing">
        <Loader2 size={13} className="spin" aria-hidden />
        Restarting...
      </div>
    );
  }
  return null;
}
