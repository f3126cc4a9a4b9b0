// What the page's dropdown lists share: a button that opens a listbox, the keys a keyboard user
// expects in it (arrows, Home and End, Enter or Space to choose, Escape to close, typing to jump to
// an option), the active option named to assistive technology through aria-activedescendant,
// closing on a press elsewhere that does nothing else, and closing when the window loses the focus.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";

/** How long the typed letters of a type-ahead search stay together. */
export const TYPE_AHEAD_MS = 700;

export interface ListboxOptions {
  open: boolean;
  setOpen: (open: boolean) => void;
  /** The options' texts, in list order: what type-ahead searches. */
  labels: readonly string[];
  /** The index of the chosen option, or -1. */
  selected: number;
  disabled?: (index: number) => boolean;
  /** Chooses the option at `index`; the caller closes the list when the choice is made. */
  choose: (index: number) => void;
  /** The element that holds the button and the list: presses inside it are the list's own. */
  root: RefObject<HTMLElement | null>;
}

/**
 * While the list is open, a press outside `root` only closes it: the press and the click that
 * follows it reach nothing below (a control under the list does not act on a press meant to
 * close it).
 */
function useCloseOnPressElsewhere(open: boolean, root: RefObject<HTMLElement | null>, close: () => void) {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    const swallow = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
    };
    // The click of the press that closed the list, if one comes. The click follows the release
    // in the same task, so the guard ends in the task after the release; a key or the next press
    // ends it too, so a press whose release went elsewhere swallows nothing later.
    const guardClick = () => {
      const end = () => {
        document.removeEventListener("click", onClick, true);
        document.removeEventListener("mouseup", onUp, true);
        document.removeEventListener("mousedown", end, true);
        document.removeEventListener("keydown", end, true);
      };
      const onClick = (e: Event) => {
        swallow(e);
        end();
      };
      const onUp = (e: Event) => {
        swallow(e);
        window.setTimeout(end, 0);
      };
      document.addEventListener("click", onClick, true);
      document.addEventListener("mouseup", onUp, true);
      // Registered after this press's own handlers ran: from the next press on.
      window.setTimeout(() => {
        document.addEventListener("mousedown", end, true);
        document.addEventListener("keydown", end, true);
      }, 0);
    };
    const onDown = (e: MouseEvent) => {
      if (!root.current || root.current.contains(e.target as Node)) return;
      swallow(e);
      guardClick();
      closeRef.current();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open, root]);
}

export function useListbox({ open, setOpen, labels, selected, disabled, choose, root }: ListboxOptions) {
  const id = useId();
  const [active, setActive] = useState(-1);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const typed = useRef({ text: "", at: 0 });
  const usable = (i: number) => i >= 0 && i < labels.length && !disabled?.(i);

  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  };
  useCloseOnPressElsewhere(open, root, () => close(false));

  // A list left open while the user works in another window would stay drawn open over the page
  // (and the window may be closed meanwhile): it closes when the window loses the focus. The
  // document tells after the blur whether the focus left it or only moved inside the page.
  const closeOnBlur = useRef(close);
  closeOnBlur.current = close;
  useEffect(() => {
    if (!open) return;
    let check: number | undefined;
    const onBlur = () => {
      window.clearTimeout(check);
      check = window.setTimeout(() => {
        if (!document.hasFocus()) closeOnBlur.current(false);
      }, 0);
    };
    window.addEventListener("blur", onBlur);
    return () => {
      window.clearTimeout(check);
      window.removeEventListener("blur", onBlur);
    };
  }, [open]);

  // The list takes the keyboard focus when it opens; the active option starts at the chosen one.
  useEffect(() => {
    if (!open) return;
    setActive((a) => (usable(a) ? a : usable(selected) ? selected : step(-1, 1)));
    list.current?.focus();
    // Only the opening moves the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open || active < 0) return;
    document.getElementById(`${id}-option-${active}`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, id]);

  /** The next usable option from `from` in `direction`, or `from` when there is none. */
  function step(from: number, direction: 1 | -1): number {
    for (let i = from + direction; i >= 0 && i < labels.length; i += direction) {
      if (usable(i)) return i;
    }
    return from;
  }

  const typeAhead = (key: string) => {
    const now = Date.now();
    const t = typed.current;
    t.text = now - t.at > TYPE_AHEAD_MS ? key : t.text + key;
    t.at = now;
    const wanted = t.text.toLowerCase();
    // A repeated first letter cycles through the options that start with it.
    const cycling = wanted.length > 1 && [...wanted].every((c) => c === wanted[0]);
    const prefix = cycling ? wanted[0] : wanted;
    const start = cycling || wanted.length === 1 ? active + 1 : Math.max(active, 0);
    for (let n = 0; n < labels.length; n++) {
      const i = (start + n) % labels.length;
      if (usable(i) && labels[i].toLowerCase().startsWith(prefix)) {
        setActive(i);
        return;
      }
    }
  };

  const onButtonKeyDown = (e: KeyboardEvent) => {
    if (open) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setActive(usable(selected) ? selected : e.key === "ArrowDown" ? step(-1, 1) : step(labels.length, -1));
      setOpen(true);
    }
  };

  const onListKeyDown = (e: KeyboardEvent) => {
    const keys: Record<string, () => void> = {
      ArrowDown: () => setActive((a) => step(a, 1)),
      ArrowUp: () => setActive((a) => step(a < 0 ? labels.length : a, -1)),
      Home: () => setActive(step(-1, 1)),
      End: () => setActive(step(labels.length, -1)),
      Enter: () => usable(active) && choose(active),
      " ": () => usable(active) && choose(active),
      Escape: () => close(true),
    };
    const action = keys[e.key];
    if (action) {
      e.preventDefault();
      e.stopPropagation();
      action();
    } else if (e.key === "Tab") {
      close(false);
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      typeAhead(e.key);
    }
  };

  return {
    active,
    setActive,
    buttonProps: {
      ref: button,
      "aria-haspopup": "listbox" as const,
      "aria-expanded": open,
      "aria-controls": open ? `${id}-list` : undefined,
      onKeyDown: onButtonKeyDown,
    },
    listProps: {
      ref: list,
      id: `${id}-list`,
      role: "listbox",
      tabIndex: -1,
      "aria-activedescendant": active >= 0 ? `${id}-option-${active}` : undefined,
      onKeyDown: onListKeyDown,
    },
    optionProps: (index: number) => ({
      id: `${id}-option-${index}`,
      role: "option",
      "data-active": index === active ? "" : undefined,
      onMouseMove: () => {
        if (usable(index) && index !== active) setActive(index);
      },
    }),
    /** Opens the list (a click on the button). */
    openList: () => setOpen(true),
    /** Chooses the option at `index` unless it cannot be chosen (a click on it). */
    choose: (index: number) => {
      if (usable(index)) choose(index);
    },
    /** After a choice: closes the list and gives the focus back to the button. */
    closeAfterChoice: () => close(true),
  };
}
