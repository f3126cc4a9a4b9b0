// A button that shows the chosen option and opens a list of two-line options.
import { useEffect, useRef, useState } from "react";
import { Check, ChevronDown } from "lucide-react";

export interface DropdownOption {
  value: string;
  label: string;
  englishLabel: string;
}

const OPTION_HEIGHT = 54;
const LIST_MAX_HEIGHT = 320;
const LIST_MARGIN = 8;

/** Whether the list opens above the button: only when it does not fit below and above has more room. */
export function opensUpward(button: DOMRect, optionCount: number, windowHeight: number): boolean {
  const needed = Math.min(optionCount * OPTION_HEIGHT, LIST_MAX_HEIGHT) + LIST_MARGIN;
  const below = windowHeight - button.bottom;
  const above = button.top;
  return below < needed && above > below;
}

export function OptionDropdown({
  value,
  options,
  onChange,
}: {
  value: string;
  options: readonly DropdownOption[];
  onChange: (value: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [upward, setUpward] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const chosen = options.find((o) => o.value === value) ?? options[0];

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open]);

  const toggle = () => {
    if (!open && button.current) {
      setUpward(opensUpward(button.current.getBoundingClientRect(), options.length, window.innerHeight));
    }
    setOpen(!open);
  };

  return (
    <div className="dropdown" ref={root}>
      <button
        type="button"
        ref={button}
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={toggle}
      >
        <span className="dropdown-button-label">{chosen?.englishLabel}</span>
        <ChevronDown size={14} className={open ? "chevron turned" : "chevron"} aria-hidden />
      </button>
      {open && (
        <div role="listbox" className={upward ? "dropdown-list upward" : "dropdown-list"} data-direction={upward ? "up" : "down"}>
          {options.map((o) => {
            const selected = o === chosen;
            return (
              <div
                key={o.value}
                role="option"
                aria-selected={selected}
                className={selected ? "dropdown-option selected" : "dropdown-option"}
                onClick={() => {
                  setOpen(false);
                  onChange(o.value);
                }}
              >
                <div className="dropdown-option-text">
                  <div className="dropdown-option-label">{o.label}</div>
                  <div className="dropdown-option-english">{o.englishLabel}</div>
                </div>
                {selected && <Check size={14} className="dropdown-check" aria-hidden />}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
