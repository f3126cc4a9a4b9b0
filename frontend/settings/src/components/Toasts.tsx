// Transient notifications: `showToast` hands a toast to the one mounted `ToastCenter`.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { CircleAlert, CircleCheck, Info, X } from "lucide-react";

export type ToastType = "error" | "success" | "info";

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
}

export const TOAST_VISIBLE_MS = 3000;
export const TOAST_ANIMATION_MS = 180;

let lastToastId = 0;
let receiver: ((toast: Toast) => void) | null = null;

/** Shows a toast; without a mounted host the call does nothing. */
export function showToast(type: ToastType, message: string): void {
  if (!receiver) return;
  lastToastId += 1;
  receiver({ id: lastToastId, type, message });
}

const ICONS = { error: CircleAlert, success: CircleCheck, info: Info } as const;

function ToastItem({ toast, onRemoved }: { toast: Toast; onRemoved: (id: number) => void }) {
  const [phase, setPhase] = useState<"entering" | "shown" | "leaving">("entering");
  const timers = useRef<{ leave?: number; remove?: number; frame?: number }>({});

  const leave = () => {
    const t = timers.current;
    if (t.remove !== undefined) return;
    window.clearTimeout(t.leave);
    setPhase("leaving");
    t.remove = window.setTimeout(() => onRemoved(toast.id), TOAST_ANIMATION_MS);
  };

  useEffect(() => {
    const t = timers.current;
    t.frame = window.requestAnimationFrame(() => setPhase((p) => (p === "entering" ? "shown" : p)));
    t.leave = window.setTimeout(leave, TOAST_VISIBLE_MS);
    return () => {
      window.cancelAnimationFrame(t.frame ?? 0);
      window.clearTimeout(t.leave);
      window.clearTimeout(t.remove);
    };
    // The timers belong to this toast from its first draw; they are not restarted.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const Icon = ICONS[toast.type];
  return (
    <div className={`toast ${toast.type} ${phase}`} role={toast.type === "error" ? "alert" : "status"}>
      <Icon size={16} className="toast-icon" aria-hidden />
      <span className="toast-message">{toast.message}</span>
      <button type="button" className="toast-close" aria-label="Close" onClick={leave}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

export function ToastCenter() {
  const [toasts, setToasts] = useState<Toast[]>([]);

  useLayoutEffect(() => {
    const receive = (toast: Toast) => setToasts((list) => [...list, toast]);
    receiver = receive;
    return () => {
      if (receiver === receive) receiver = null;
    };
  }, []);

  if (toasts.length === 0) return null;
  const removed = (id: number) => setToasts((list) => list.filter((t) => t.id !== id));
  return (
    <div className="toast-column">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} onRemoved={removed} />
      ))}
    </div>
  );
}
