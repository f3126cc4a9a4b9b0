// A modal question with a destructive confirm button; the view opens and closes it.
import { useEffect, useLayoutEffect, useRef } from "react";
import { currentWindow } from "../bridge";

// The dialogs open at once; the window's buttons stay dimmed until the last one closes.
let openDialogs = 0;
function dimWindowButtons(change: 1 | -1) {
  const before = openDialogs;
  openDialogs += change;
  if ((before === 0) !== (openDialogs === 0)) {
    currentWindow.setButtonsDimmed(openDialogs > 0).catch(() => {});
  }
}

export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const cancelButton = useRef<HTMLButtonElement>(null);
  const onCancelRef = useRef(onCancel);
  onCancelRef.current = onCancel;

  // While open, the focus is on Cancel, the safe answer; when the dialog closes it goes back to
  // the control that had it before (the button that opened the dialog).
  useLayoutEffect(() => {
    if (!open) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancelButton.current?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, [open]);

  // The scrim covers the page, and the shell's window buttons over it fade with it.
  useEffect(() => {
    if (!open) return;
    dimWindowButtons(1);
    return () => dimWindowButtons(-1);
  }, [open]);

  // Escape answers Cancel.
  useEffect(() => {
    if (!open) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onCancelRef.current();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="confirm-scrim"
      data-testid="confirm-scrim"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="confirm-box" role="dialog" aria-modal="true" aria-label={title}>
        <div className="confirm-title">{title}</div>
        <div className="confirm-message">{message}</div>
        <div className="confirm-buttons">
          <button type="button" className="confirm-cancel" ref={cancelButton} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="confirm-danger" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
