// The Models view: the catalogue's speech and language models under two sub-tabs, with download,
// cancel, "Use this" and delete; a download that completes while the view is shown is activated.
import { useEffect, useRef, useState } from "react";
import { Check, CircleX, Download, Loader2, Mic, Sparkles, Trash2, X } from "lucide-react";
import { invoke, listenWhileMounted } from "../bridge";
import type { DownloadProgress, LlmServerStatus, ModelInfo } from "../types";
import { TabBar } from "../components/TabBar";
import { StarRating } from "../components/StarRating";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { showToast } from "../components/Toasts";
import {
  errorText,
  isAlreadyDownloading,
  isCancelledDownload,
  isUnsavedChange,
  prefixedError,
  unsavedChangeText,
} from "../errors";
import { pollWhileShown } from "../visibility";

/** After "download-complete" the progress records go this much later. */
export const PROGRESS_CLEAR_MS = 1000;

/** How often the view asks whether the LLM server could run the active language model. */
export const SERVER_POLL_MS = 2000;

/** A failed server that names no reason. */
const SERVER_FAILED_TEXT = "The language model could not be started.";

/** The active language model that the server could not run, and why. */
interface ServerFailure {
  modelId: string;
  error: string;
}

const failureOf = (status: LlmServerStatus): ServerFailure | null =>
  status.failed && status.model_id ? { modelId: status.model_id, error: status.error || SERVER_FAILED_TEXT } : null;

const SUB_TABS = [
  { id: "stt", label: "Speech recognition", icon: <Mic size={14} aria-hidden />, category: "Stt" },
  { id: "llm", label: "Text polish (LLM)", icon: <Sparkles size={14} aria-hidden />, category: "Llm" },
] as const;

const RETAINED_NOTE = " This local copy is no longer available in the online catalog.";

export function formatSize(sizeMb: number): string {
  return sizeMb >= 1000 ? `${(sizeMb / 1000).toFixed(1)} GB` : `${sizeMb} MB`;
}


function ModelCard({
  model,
  progress,
  activating,
  failure,
  onDownload,
  onCancel,
  onUse,
  onDelete,
}: {
  model: ModelInfo;
  progress: DownloadProgress | undefined;
  activating: boolean;
  /** Why the server cannot run this model, when it is the active language model. */
  failure: string | null;
  onDownload: () => void;
  onCancel: () => void;
  onUse: () => void;
  onDelete: () => void;
}) {
  const active = model.status === "Active" || model.status === "ActiveRetained";
  // An active model that the server failed to run is not "in use": the card says so instead.
  const failed = active && failure !== null;
  const inUse = active && !failed;
  const ready = model.status === "Ready";
  const retained = model.status === "Retained";
  const downloading = model.status === "Downloading" || (progress !== undefined && progress.percent < 100);
  const canDownload = model.status === "NotDownloaded" && !downloading;
  // What a stopped download kept for a resume can be deleted from its card.
  const partial = model.status === "NotDownloaded" && !downloading && (model.partial_bytes ?? 0) > 0;
  const canDelete = ready || retained || active || partial;
  const deleteLabel = partial ? "Delete partial download" : "Delete model";
  const llm = model.category === "Llm";
  const retainedNote = model.status === "Retained" || model.status === "ActiveRetained";
  const extracting = !llm && progress !== undefined && progress.percent >= 99;

  return (
    <div className={failed ? "model-card failed" : "model-card"} data-testid={`model-${model.id}`}>
      <div className="model-header">
        <span className="model-name">{model.name}</span>
        <div className="model-actions">
          {canDelete && (
            <button
              type="button"
              className="model-delete"
              title={deleteLabel}
              aria-label={deleteLabel}
              onClick={(e) => {
                // The confirmation gives the focus back here when it closes.
                e.currentTarget.focus();
                onDelete();
              }}
            >
              <Trash2 size={14} aria-hidden />
            </button>
          )}
          {canDownload && (
            <button type="button" className="model-button accent" onClick={onDownload}>
              <Download size={13} aria-hidden />
              Download
            </button>
          )}
          {downloading && (
            <button type="button" className="model-button" onClick={onCancel}>
              <X size={13} aria-hidden />
              Cancel
            </button>
          )}
          {ready && (
            <button type="button" className={activating ? "model-button accent activating" : "model-button accent"} disabled={activating} onClick={onUse}>
              {activating && <Loader2 size={13} className="spin" aria-hidden />}
              Use this
            </button>
          )}
          {inUse && (
            <span className="model-in-use">
              <Check size={13} aria-hidden />
              In use
            </span>
          )}
          {failed && (
            <span className="model-failed">
              <CircleX size={13} aria-hidden />
              Failed to load
            </span>
          )}
        </div>
      </div>
      <div className="model-description">
        {model.description}
        {retainedNote && RETAINED_NOTE}
      </div>
      {failed && (
        <div className="model-failure" data-testid="model-failure">
          {failure}
        </div>
      )}
      <div className="model-ratings">
        <span className="model-rating">
          Speed <StarRating count={model.speed_stars} />
        </span>
        <span className="model-rating">
          {llm ? "Quality" : "Accuracy"} <StarRating count={model.accuracy_stars} />
        </span>
        <span className="model-size">{formatSize(model.size_mb)}</span>
      </div>
      {downloading && progress && (
        <div className="model-progress">
          <div className="model-progress-line">
            <span className="model-progress-label">
              <Loader2 size={12} className="spin" aria-hidden />
              {extracting ? "Extracting..." : "Downloading..."}
            </span>
            <span className="model-progress-percent">{progress.percent.toFixed(1)}%</span>
          </div>
          <div className="progress-track">
            <div className="progress-fill model" style={{ width: `${progress.percent}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}

interface DeleteConfirm {
  open: boolean;
  modelId: string;
  modelName: string;
}

const CLOSED: DeleteConfirm = { open: false, modelId: "", modelName: "" };

export function ModelsTab() {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [loading, setLoading] = useState(true);
  const [subTab, setSubTab] = useState("stt");
  const [confirm, setConfirm] = useState<DeleteConfirm>(CLOSED);
  const [activatingId, setActivatingId] = useState<string | null>(null);
  const [serverFailure, setServerFailure] = useState<ServerFailure | null>(null);
  const live = useRef(true);

  const dropProgress = (id: string) =>
    setProgress((map) => {
      if (!(id in map)) return map;
      const next = { ...map };
      delete next[id];
      return next;
    });

  const checkServer = () => {
    invoke("get_llm_server_status").then(
      (status) => {
        if (live.current) setServerFailure(status ? failureOf(status) : null);
      },
      (reason) => console.error("Failed to get the LLM server status:", reason),
    );
  };

  const loadModels = async (skipRefresh: boolean) => {
    try {
      const list = await invoke("get_models");
      if (!live.current) return;
      setModels(list ?? []);
      setLoading(false);
      checkServer();
    } catch (reason) {
      console.error("Failed to load models:", reason);
      if (live.current) setLoading(false);
      return;
    }
    if (skipRefresh) return;
    try {
      await invoke("refresh_models");
      const list = await invoke("get_models");
      if (live.current) setModels(list ?? []);
    } catch (reason) {
      console.warn("Failed to refresh models from remote, using cached list:", reason);
    }
  };
  const reload = () => void loadModels(true);

  const activate = (id: string, failure: string) => {
    setActivatingId(id);
    invoke("activate_model", { modelId: id }).catch((reason) => {
      console.error(failure, reason);
      if (live.current) setActivatingId(null);
    });
  };

  useEffect(() => {
    live.current = true;
    void loadModels(false);
    // The server fails after the activation has been announced, while it loads the model.
    const stopServerPoll = pollWhileShown(checkServer, SERVER_POLL_MS);
    // Each completion drops the progress records one second after it, on a timer of its own.
    const clearTimers = new Set<number>();
    const stops = [
      listenWhileMounted<DownloadProgress>("download-progress", (p) => {
        if (p && typeof p.model_id === "string") setProgress((map) => ({ ...map, [p.model_id]: p }));
      }),
      listenWhileMounted<string>("download-complete", (id) => {
        reload();
        const timer = window.setTimeout(() => {
          clearTimers.delete(timer);
          setProgress({});
        }, PROGRESS_CLEAR_MS);
        clearTimers.add(timer);
        if (typeof id === "string" && id !== "") activate(id, "Auto-activate after download failed:");
      }),
      listenWhileMounted<{ error?: string; model_id?: string }>("download-error", (p) => {
        const error = p?.error ?? "";
        // A repeated request for a download that runs reports here too; the running card stays.
        if (isAlreadyDownloading(error)) {
          console.warn("Download already running:", error);
          return;
        }
        // A cancel is what the user asked for: it is told as information, not as a failure.
        if (isCancelledDownload(error)) {
          showToast("info", "Download cancelled.");
        } else {
          console.error("Download error:", error);
          showToast("error", prefixedError("Download failed: ", error || "Unknown error"));
        }
        if (p?.model_id) dropProgress(p.model_id);
        reload();
      }),
      listenWhileMounted("model-activated", () => {
        setActivatingId(null);
        reload();
      }),
      listenWhileMounted<{ error?: string }>("model-activate-error", (p) => {
        console.error("Activate error:", p?.error);
        const error = p?.error ?? "";
        // A model that is in use but whose choice could not be saved did load: the toast says so.
        showToast(
          "error",
          isUnsavedChange(error) ? unsavedChangeText(error) : prefixedError("Failed to load model: ", error),
        );
        setActivatingId(null);
        reload();
      }),
    ];
    return () => {
      live.current = false;
      stopServerPoll();
      for (const timer of clearTimers) window.clearTimeout(timer);
      for (const stop of stops) stop();
    };
    // The list and the listeners belong to this showing of the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const download = (id: string) => {
    setProgress((map) => ({ ...map, [id]: { model_id: id, downloaded: 0, total: 1, percent: 0 } }));
    invoke("download_model", { modelId: id }).catch((reason) => {
      const text = errorText(reason);
      if (isAlreadyDownloading(text)) return;
      console.error("Download failed:", reason);
      showToast("error", prefixedError("Download failed: ", text));
      dropProgress(id);
      reload();
    });
  };

  const cancel = (id: string) => {
    // A refused cancel changes nothing: the download and its progress stay.
    invoke("cancel_download", { modelId: id }).then(
      () => {
        dropProgress(id);
        reload();
      },
      (reason) => console.error("Cancel failed:", reason),
    );
  };

  const remove = () => {
    const id = confirm.modelId;
    setConfirm(CLOSED);
    // A refused delete leaves the card as it is; the reason goes to the console only.
    invoke("delete_model", { modelId: id }).then(reload, (reason) => console.error("Delete failed:", reason));
  };

  if (loading) {
    return (
      <div className="models-loading" data-testid="models-loading">
        <Loader2 size={20} className="spin" aria-hidden />
      </div>
    );
  }

  return (
    <div className="models-tab">
      <TabBar items={SUB_TABS} value={subTab} onChange={setSubTab} />
      {SUB_TABS.map((tab) => (
        <div key={tab.id} role="tabpanel" aria-label={tab.label} hidden={tab.id !== subTab} className="model-list">
          {models
            .filter((m) => m.category === tab.category)
            .map((m) => (
              <ModelCard
                key={m.id}
                model={m}
                progress={progress[m.id]}
                activating={activatingId === m.id}
                failure={m.category === "Llm" && serverFailure?.modelId === m.id ? serverFailure.error : null}
                onDownload={() => download(m.id)}
                onCancel={() => cancel(m.id)}
                onUse={() => activate(m.id, "Activate failed:")}
                onDelete={() => setConfirm({ open: true, modelId: m.id, modelName: m.name })}
              />
            ))}
        </div>
      ))}
      <ConfirmDialog
        open={confirm.open}
        title="Delete model"
        confirmLabel="Delete"
        message={`Are you sure you want to delete "${confirm.modelName}"? If it is currently in use, Quelvo will stop using it first. You'll need to download it again to use it.`}
        onConfirm={remove}
        onCancel={() => setConfirm(CLOSED)}
      />
    </div>
  );
}
