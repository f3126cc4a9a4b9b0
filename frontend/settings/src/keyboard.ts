// How the program's platform names keys: the platform, and the key that plays fn. On macOS the
// keyboard has an Fn key; on Linux one ordinary key plays it ("Right Ctrl" unless the user chose
// another), and the page shows that key wherever it would show fn. Until the program has answered,
// and where it cannot, the page names keys as on macOS.
import { useSyncExternalStore } from "react";
import { invoke } from "./bridge";
import type { KeyboardNames } from "./types";

export interface PageKeyboard {
  platform: string;
  /** The keycap text of the fn key. */
  fnKeyLabel: string;
  /** The page's name of the key that plays fn, which the page never records itself; null: none. */
  fnKeyName: string | null;
}

export const MAC_KEYBOARD: PageKeyboard = { platform: "macos", fnKeyLabel: "fn", fnKeyName: null };

let current: PageKeyboard = MAC_KEYBOARD;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

export function pageKeyboard(): PageKeyboard {
  return current;
}

export function setPageKeyboard(keyboard: PageKeyboard): void {
  current = keyboard;
  for (const listener of listeners) listener();
}

/** Asks the program once; later calls share the answer. */
export function loadPageKeyboard(): Promise<void> {
  loading ??= invoke("get_keyboard_names").then(
    (names: KeyboardNames | null) => {
      if (!names || typeof names.platform !== "string") return;
      setPageKeyboard({
        platform: names.platform,
        fnKeyLabel: names.fn_key_label || "fn",
        fnKeyName: names.fn_key_name ?? null,
      });
    },
    (error) => console.error("Failed to get the keyboard's names:", error),
  );
  return loading;
}

/** Forgets the program's answer (tests). */
export function resetPageKeyboard(): void {
  loading = null;
  setPageKeyboard(MAC_KEYBOARD);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  void loadPageKeyboard();
  return () => listeners.delete(listener);
}

/** The names in effect; a component that uses them is drawn again when the program answers. */
export function usePageKeyboard(): PageKeyboard {
  return useSyncExternalStore(subscribe, pageKeyboard);
}
