// The microphone row's control: the device dictation records from, and the list to choose from.
import { useEffect, useRef, useState } from "react";
import { useListbox } from "./listbox";
import { Check, ChevronDown, LoaderCircle } from "lucide-react";
import { invoke, listenWhileMounted } from "../bridge";
import type { AudioInputDevice, AudioInputSelectionState } from "../types";
import { errorText, isUnsavedChange, unsavedChangeText } from "../errors";

export function deviceRowText(d: AudioInputDevice): string {
  if (d.name === "System default" && d.detail) return `System default (${d.detail})`;
  if (d.detail === "Unavailable") return `${d.name} (Unavailable)`;
  return d.name;
}

export function MicrophoneSelector() {
  const [state, setState] = useState<AudioInputSelectionState | null>(null);
  const [open, setOpen] = useState(false);
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    invoke("get_microphone_selection_state").then(
      (answer) => {
        if (!live) return;
        setState(answer);
        setError(null);
      },
      (e) => {
        console.error("Failed to load microphone selection:", e);
        if (live) setError("Unable to load microphones");
      },
    );
    const stop = listenWhileMounted<AudioInputSelectionState>("microphone-device-changed", (payload) => {
      setState(payload);
      setSwitchingId(null);
      setError(null);
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const devices = state?.devices ?? [];
  const choose = (device: AudioInputDevice) => {
    if (!state || device.id === state.selected_device_id) {
      listbox.closeAfterChoice();
      return;
    }
    setSwitchingId(device.id);
    setError(null);
    invoke("set_microphone_device", { deviceId: device.id }).then(
      (answer) => {
        setState(answer);
        listbox.closeAfterChoice();
        setSwitchingId(null);
      },
      (e) => {
        console.error("Failed to switch microphone:", e);
        // A choice that was taken but not saved holds (the change event has shown it already).
        setError(isUnsavedChange(errorText(e)) ? unsavedChangeText(errorText(e)) : "Couldn't switch microphone");
        setSwitchingId(null);
      },
    );
  };

  const listbox = useListbox({
    open,
    setOpen,
    labels: devices.map(deviceRowText),
    selected: devices.findIndex((d) => d.is_selected),
    disabled: (i) => !devices[i].is_available || devices[i].id === switchingId,
    choose: (i) => choose(devices[i]),
    root,
  });

  const label = state?.selected_device_label ?? "System default";
  return (
    <div className="mic-selector" ref={root}>
      <button
        type="button"
        className="mic-button"
        {...listbox.buttonProps}
        // The tooltip would be drawn over the open list: the button has one only while it is closed.
        title={open ? undefined : label}
        onClick={() => (open ? listbox.closeAfterChoice() : listbox.openList())}
      >
        <span className="mic-button-label">{label}</span>
        {switchingId !== null ? (
          <LoaderCircle size={14} className="spin" aria-label="Switching" />
        ) : (
          <ChevronDown size={14} className={open ? "chevron turned" : "chevron"} aria-hidden />
        )}
      </button>
      {open && (
        <div className="mic-list">
          <div {...listbox.listProps} aria-label="Microphones" className="mic-rows">
            {devices.map((d, i) => {
              const switching = d.id === switchingId;
              const disabled = !d.is_available || switching;
              const classes = ["mic-row"];
              if (d.is_selected) classes.push("selected");
              if (!d.is_available) classes.push("unavailable");
              if (switching) classes.push("switching");
              if (i === listbox.active) classes.push("active");
              return (
                <div
                  key={d.id}
                  {...listbox.optionProps(i)}
                  aria-selected={d.is_selected}
                  aria-disabled={disabled}
                  className={classes.join(" ")}
                  onClick={() => listbox.choose(i)}
                >
                  <span className="mic-row-text">{deviceRowText(d)}</span>
                  {switching ? (
                    <LoaderCircle size={14} className="spin" aria-hidden />
                  ) : (
                    d.is_selected && <Check size={14} className="mic-check" aria-hidden />
                  )}
                </div>
              );
            })}
          </div>
          {error && <div className="mic-error">{error}</div>}
        </div>
      )}
    </div>
  );
}
