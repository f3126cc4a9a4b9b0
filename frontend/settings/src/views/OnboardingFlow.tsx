// The first-run flow: the Microphone and Accessibility permissions, then the first speech model
// and the first language model, downloaded from the start and activated by "Get started".
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowRight, CircleCheck, Download, Loader2, Mic, ShieldCheck } from "lucide-react";
import { invoke, listen, listenWhileMounted, permissions, type Unlisten } from "../bridge";
import type { DownloadProgress, ModelInfo } from "../types";
import { showToast } from "../components/Toasts";
import { pollWhileShown } from "../visibility";
import {
  errorText,
  isAlreadyDownloading,
  isCancelledDownload,
  isUnsavedChange,
  prefixedError,
  unsavedChangeText,
} from "../errors";

export const PERMISSION_POLL_MS = 1500;
export const RECHECK_AFTER_REQUEST_MS = 800;
export const ACTIVATION_TIMEOUT_MS = 60_000;
export const PROGRESS_DROP_MS = 500;

type DownloadState = { kind: "downloading" } | { kind: "failed"; error: string } | { kind: "cancelled" };
type CardStatus = "idle" | "downloading" | "failed" | "cancelled";


/**
 * Activates one model and waits for its outcome: "model-activated" or "model-activate-error" for
 * that id, or the time limit. Both listeners and the timer go when the wait ends.
 */
export function activateAndWait(modelId: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let done = false;
    const stops: Unlisten[] = [];
    const finish = (error?: string) => {
      if (done) return;
      done = true;
      window.clearTimeout(timer);
      for (const stop of stops) void stop().catch(() => {});
      if (error === undefined) resolve();
      else reject(new Error(error));
    };
    const timer = window.setTimeout(() => finish(`Timed out while activating ${modelId}`), ACTIVATION_TIMEOUT_MS);
    const keep = (stop: Unlisten) => {
      if (done) void stop().catch(() => {});
      else stops.push(stop);
    };
    Promise.all([
      listen<{ model_id?: string }>("model-activated", (p) => {
        if (p?.model_id === modelId) finish();
      }).then(keep),
      listen<{ model_id?: string; error?: string }>("model-activate-error", (p) => {
        if (p?.model_id === modelId) finish(p.error || `Failed to activate ${modelId}`);
      }).then(keep),
    ])
      .then(() => {
        if (!done) return invoke("activate_model", { modelId });
      })
      .catch((error) => finish(errorText(error)));
  });
}

function PermissionCard({
  icon,
  title,
  description,
  granted,
  onRequest,
}: {
  icon: ReactNode;
  title: string;
  description: string;
  granted: boolean;
  onRequest: () => void;
}) {
  return (
    <div className={granted ? "setup-card granted" : "setup-card"} data-testid={`permission-${title}`}>
      <span className="setup-tile">{granted ? <CircleCheck size={18} aria-hidden /> : icon}</span>
      <div className="setup-text">
        <div className="setup-title">{title}</div>
        <div className="setup-description">{description}</div>
      </div>
      {granted ? (
        <span className="setup-badge">Granted</span>
      ) : (
        <button type="button" className="setup-button" onClick={onRequest}>
          Grant
        </button>
      )}
    </div>
  );
}

function ModelSetupCard({
  label,
  percent,
  done,
  status,
  statusText,
  onRetry,
}: {
  label: string;
  percent: number;
  done: boolean;
  status: CardStatus;
  statusText: string;
  onRetry: () => void;
}) {
  let tile: ReactNode = <Download size={18} aria-hidden />;
  if (done) tile = <CircleCheck size={18} aria-hidden />;
  else if (status === "downloading") tile = <Loader2 size={18} className="spin" aria-hidden />;
  let side: ReactNode = <span className="setup-percent">{Math.round(percent)}%</span>;
  if (done) side = <span className="setup-badge">Done</span>;
  else if (status === "failed" || status === "cancelled")
    side = (
      <button type="button" className="setup-button" onClick={onRetry}>
        Retry
      </button>
    );
  return (
    <div className={done ? "setup-card granted" : "setup-card"} data-testid={`model-setup-${label}`}>
      <span className={done ? "setup-tile" : status === "downloading" ? "setup-tile" : "setup-tile idle"}>{tile}</span>
      <div className="setup-text">
        <div className="setup-title">{label}</div>
        <div className="setup-description">{statusText}</div>
        {!done && (
          <div className="progress-track">
            <div className="progress-fill setup" style={{ width: `${percent}%` }} />
          </div>
        )}
      </div>
      {side}
    </div>
  );
}

function StepDots({ current, total }: { current: number; total: number }) {
  return (
    <div className="step-dots" aria-hidden>
      {Array.from({ length: total }, (_, i) => (
        <span key={i} className={i === current ? "step-dot current" : "step-dot"} />
      ))}
    </div>
  );
}

const MODEL_CARDS = [
  { label: "Speech recognition model", category: "Stt", finalizing: "Extracting..." },
  { label: "Text polish model", category: "Llm", finalizing: "Finalizing..." },
] as const;

export function OnboardingFlow({ onComplete }: { onComplete: () => void }) {
  const [step, setStep] = useState(0);
  const [micGranted, setMicGranted] = useState<boolean | null>(null);
  const [axGranted, setAxGranted] = useState<boolean | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [downloads, setDownloads] = useState<Record<string, DownloadState>>({});
  const [chosen, setChosen] = useState<{ Stt?: string; Llm?: string }>({});
  const [finishing, setFinishing] = useState(false);
  const live = useRef(true);
  const choiceRan = useRef(false);
  const fnListenerPending = useRef(false);
  const timers = useRef(new Set<number>());
  const modelsRef = useRef<ModelInfo[]>([]);

  const later = (fn: () => void, ms: number) => {
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      if (live.current) fn();
    }, ms);
    timers.current.add(id);
  };
  const showModels = (list: ModelInfo[]) => {
    modelsRef.current = list;
    setModels(list);
  };
  const setDownload = (id: string, state: DownloadState | null) =>
    setDownloads((map) => {
      const next = { ...map };
      if (state) next[id] = state;
      else delete next[id];
      return next;
    });
  const dropProgress = (id: string) =>
    setProgress((map) => {
      if (!(id in map)) return map;
      const next = { ...map };
      delete next[id];
      return next;
    });
  const reloadList = () => {
    invoke("get_models").then(
      (list) => live.current && showModels(list ?? []),
      (error) => console.error("Failed to load models:", error),
    );
  };

  const checkMicrophone = () => {
    permissions.checkMicrophone().then(
      (answer) => live.current && setMicGranted(answer === true),
      () => live.current && setMicGranted(false),
    );
  };
  const checkAccessibility = () => {
    permissions.checkAccessibility().then(
      (answer) => {
        if (!live.current) return;
        setAxGranted(answer === true);
        if (answer === true && !fnListenerPending.current) {
          fnListenerPending.current = true;
          invoke("ensure_fn_key_listener")
            .catch((error) => console.error("Failed to ensure fn key listener:", error))
            .finally(() => (fnListenerPending.current = false));
        }
      },
      () => live.current && setAxGranted(false),
    );
  };
  const request = (ask: () => Promise<unknown>, recheck: () => void) => {
    ask().then(
      () => later(recheck, RECHECK_AFTER_REQUEST_MS),
      () => {},
    );
  };

  const startDownload = (id: string) => {
    setDownload(id, { kind: "downloading" });
    setProgress((map) => (id in map ? map : { ...map, [id]: { model_id: id, downloaded: 0, total: 1, percent: 0 } }));
    invoke("download_model", { modelId: id }).catch((error) => {
      if (!live.current) return;
      const text = errorText(error);
      if (isAlreadyDownloading(text)) return;
      console.error("Download failed:", text);
      setDownload(id, { kind: "failed", error: text });
      dropProgress(id);
      showToast("error", prefixedError("Download failed: ", text));
      reloadList();
    });
  };

  const chooseModels = async () => {
    let list: ModelInfo[] = [];
    try {
      list = (await invoke("get_models")) ?? [];
    } catch (error) {
      console.error("Failed to load models:", error);
    }
    if (!live.current) return;
    showModels(list);
    try {
      await invoke("refresh_models");
      const fresh = (await invoke("get_models")) ?? [];
      if (!live.current) return;
      showModels(fresh);
      list = fresh;
    } catch {
      // The first answer stands.
    }
    const picks: { Stt?: string; Llm?: string } = {};
    for (const category of ["Stt", "Llm"] as const) {
      const entry = list.find((m) => m.category === category);
      if (!entry) continue;
      picks[category] = entry.id;
      if (entry.status === "Downloading") setDownload(entry.id, { kind: "downloading" });
      else if (entry.status === "NotDownloaded") startDownload(entry.id);
    }
    setChosen(picks);
  };

  useEffect(() => {
    live.current = true;
    checkMicrophone();
    checkAccessibility();
    const stopPolling = pollWhileShown(() => {
      checkMicrophone();
      checkAccessibility();
    }, PERMISSION_POLL_MS);
    if (!choiceRan.current) {
      choiceRan.current = true;
      chooseModels().catch((error) => console.error("Failed to start model downloads:", error));
    }
    const stops = [
      listenWhileMounted<DownloadProgress>("download-progress", (p) => {
        if (!p || typeof p.model_id !== "string") return;
        setProgress((map) => ({ ...map, [p.model_id]: p }));
        setDownload(p.model_id, { kind: "downloading" });
      }),
      listenWhileMounted<string>("download-complete", (id) => {
        setDownload(id, null);
        reloadList();
        later(() => dropProgress(id), PROGRESS_DROP_MS);
      }),
      listenWhileMounted<{ error?: string; model_id: string }>("download-error", (p) => {
        if (!p || typeof p.model_id !== "string") return;
        const error = p.error ?? "";
        if (isCancelledDownload(error)) {
          showToast("info", "Download cancelled.");
          setDownload(p.model_id, { kind: "cancelled" });
        } else {
          console.error("Download error:", error);
          showToast("error", prefixedError("Download failed: ", error));
          setDownload(p.model_id, { kind: "failed", error });
        }
        dropProgress(p.model_id);
        reloadList();
      }),
    ];
    const pending = timers.current;
    return () => {
      live.current = false;
      stopPolling();
      for (const id of pending) window.clearTimeout(id);
      pending.clear();
      for (const stop of stops) stop();
    };
    // The flow's watch and listeners run from its creation to its end.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const card = (category: "Stt" | "Llm") => {
    const id = chosen[category];
    const entry = id ? models.find((m) => m.id === id) : undefined;
    const ready = entry !== undefined && ["Ready", "Active", "ActiveRetained"].includes(entry.status);
    const state = id ? downloads[id] : undefined;
    let status: CardStatus = "idle";
    if (id) {
      if (state) status = state.kind;
      else if (progress[id] || entry?.status === "Downloading") status = "downloading";
    }
    const percent = ready ? 100 : id && progress[id] ? progress[id].percent : 0;
    return { id, entry, ready, state, status, percent };
  };

  const statusText = (c: ReturnType<typeof card>, finalizing: string) => {
    if (c.ready) return "Ready to use";
    if (c.state?.kind === "failed") return c.state.error || "Download failed. Retry to continue.";
    if (c.status === "cancelled") return "Download cancelled. Retry when you're ready.";
    if (c.percent >= 99) return finalizing;
    if (c.status === "downloading") return "Downloading...";
    return "Waiting to download...";
  };

  const stt = card("Stt");
  const llm = card("Llm");

  const getStarted = async () => {
    setFinishing(true);
    try {
      for (const c of [stt, llm]) {
        const status = c.id ? modelsRef.current.find((m) => m.id === c.id)?.status : undefined;
        if (c.id && status !== "Active" && status !== "ActiveRetained") await activateAndWait(c.id);
      }
      // A setting the program took but could not save holds for this run: the first run ends
      // all the same, and says once that the settings were not saved.
      let unsaved: string | null = null;
      const holds = (error: unknown) => {
        const text = errorText(error);
        if (!isUnsavedChange(text)) throw error;
        unsaved ??= text;
      };
      await invoke("set_llm_polish_enabled", { enabled: true }).catch(holds);
      await invoke("set_context_aware_enabled", { enabled: true }).catch(holds);
      await invoke("set_onboarding_completed", { completed: true }).catch(holds);
      onComplete();
      if (unsaved) showToast("error", unsavedChangeText(unsaved));
    } catch (error) {
      console.error("Failed to complete onboarding:", error);
      showToast("error", `Failed to finish setup: ${errorText(error)}`);
      if (live.current) setFinishing(false);
    }
  };

  const both = micGranted === true && axGranted === true;
  return (
    <div className="onboarding" data-testid="onboarding">
      <div className="onboarding-drag" data-quelvo-drag-region="" />
      <div className="onboarding-step">
        {step === 0 ? (
          <>
            <span className="onboarding-glyph">
              <Mic size={26} aria-hidden />
            </span>
            <h1 className="onboarding-heading">Welcome to Quelvo</h1>
            <p className="onboarding-line">Quelvo needs these permissions to work properly.</p>
            <div className="setup-cards">
              <PermissionCard
                icon={<Mic size={18} aria-hidden />}
                title="Microphone"
                description="Capture your voice for dictation"
                granted={micGranted === true}
                onRequest={() => request(permissions.requestMicrophone, checkMicrophone)}
              />
              <PermissionCard
                icon={<ShieldCheck size={18} aria-hidden />}
                title="Accessibility"
                description="Detect hotkey and type dictated text"
                granted={axGranted === true}
                onRequest={() => request(permissions.requestAccessibility, checkAccessibility)}
              />
            </div>
            <button type="button" className="onboarding-button" disabled={!both} onClick={() => setStep(1)}>
              Continue
              <ArrowRight size={16} aria-hidden />
            </button>
          </>
        ) : (
          <>
            <span className="onboarding-glyph">
              <Download size={26} aria-hidden />
            </span>
            <h1 className="onboarding-heading">Setting up models</h1>
            <p className="onboarding-line">Quelvo runs entirely on your device. You can switch to other models later in the app.</p>
            <div className="setup-cards">
              {MODEL_CARDS.map(({ label, category, finalizing }) => {
                const c = category === "Stt" ? stt : llm;
                return (
                  <ModelSetupCard
                    key={category}
                    label={label}
                    percent={c.percent}
                    done={c.ready}
                    status={c.status}
                    statusText={statusText(c, finalizing)}
                    onRetry={() => c.id && startDownload(c.id)}
                  />
                );
              })}
            </div>
            <button type="button" className="onboarding-button" disabled={!stt.ready || !llm.ready || finishing} onClick={() => void getStarted()}>
              {finishing ? (
                <>
                  <Loader2 size={16} className="spin" aria-hidden />
                  Finishing setup...
                </>
              ) : (
                <>
                  Get started
                  <ArrowRight size={16} aria-hidden />
                </>
              )}
            </button>
          </>
        )}
        <StepDots current={step} total={2} />
      </div>
    </div>
  );
}
