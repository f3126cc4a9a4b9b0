// A button that shows the chosen option and opens a list of two-line options.
import { useRef, useState } from "react";
import { Check, ChevronDown } from "lucide-react";
import { useListbox } from "./listbox";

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
  label,
}: {
  value: string;
  options: readonly DropdownOption[];
  onChange: (value: string) => void;
  /** The list's name for assistive technology. */
  label?: string;
}) {
  const [open, setOpen] = useState(false);
  const [upward, setUpward] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const chosen = options.find((o) => o.value === value) ?? options[0];
  const listbox = useListbox({
    open,
    setOpen: (next) => {
      const el = listbox.buttonProps.ref.current;
      if (next && el) setUpward(opensUpward(el.getBoundingClientRect(), options.length, window.innerHeight));
      setOpen(next);
    },
    labels: options.map((o) => o.englishLabel),
    selected: options.indexOf(chosen),
    choose: (i) => {
      listbox.closeAfterChoice();
      onChange(options[i].value);
    },
    root,
  });

  return (
    <div className="dropdown" ref={root}>
      <button
        type="button"
        className="dropdown-button"
        {...listbox.buttonProps}
        onClick={() => (open ? listbox.closeAfterChoice() : listbox.openList())}
      >
        <span className="dropdown-button-label">{chosen?.englishLabel}</span>
        <ChevronDown size={14} className={open ? "chevron turned" : "chevron"} aria-hidden />
      </button>
      {open && (
        <div
          {...listbox.listProps}
          aria-label={label}
          className={upward ? "dropdown-list upward" : "dropdown-list"}
          data-direction={upward ? "up" : "down"}
        >
          {options.map((o, i) => {
            const selected = o === chosen;
            const classes = ["dropdown-option"];
            if (selected) classes.push("selected");
            if (i === listbox.active) classes.push("active");
            return (
              <div
                key={o.value}
                {...listbox.optionProps(i)}
                aria-selected={selected}
                className={classes.join(" ")}
                onClick={() => listbox.choose(i)}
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
