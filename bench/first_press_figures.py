"""The status pill's show after a real key press, the first press of a fresh run against the later
presses of the same run, on a throw-away desktop without and with a compositing manager.

Each run starts the program anew with a home of its own (the synthetic speech model active, a
silent microphone, the onboarding done) and waits until its log says it is ready to dictate and
its settings window shows. The first press comes 1 s after that (a user who presses at once,
while the program's start-up work still runs) or 3 s after it (once the start-up is over), the
runs alternating between the two. Then the fn key (Control_R) is pressed through XTest, the foot
of the screen where the pill shows is taken every few milliseconds from that connection, and the
key is let go once the pill has settled and a second has passed (a hold, not a tap); the next
press waits until the screen below shows again. Per press:
- shown: from the key's press to the first picture that differs from the screen before it;
- settled: to the first picture equal to the pill once it stays the same for three pictures in
  a row;
- other: the pictures between the two that are neither the screen before nor the settled pill
  (an unpainted or half-drawn window, or a transition).
The figures are the medians of the first presses and of the later ones, and their difference.
Every wait is bounded, and every program started here ends with its process group.
    first_press_figures.py <quelvo> <speech fixtures folder>"""

import ctypes
import ctypes.util
import json
import os
import statistics
import subprocess
import sys
import time

from page_marks import end_group, load_average, start_in_group
from desktop import (APP_ID, START_TIMEOUT, Desktop, install_speech_model, last_log_lines,
                     log_text, program_env, remove_home, temp_home, wait_until)

PROGRAM, FIXTURES = sys.argv[1:3]
RUNS = int(os.environ.get("QUELVO_BENCH_FIRST_PRESS_RUNS", "6"))
PRESSES = int(os.environ.get("QUELVO_BENCH_FIRST_PRESS_PRESSES", "5"))
# A folder that keeps each run's log, to see where a slow press spent its time.
LOGS = os.environ.get("QUELVO_BENCH_FIRST_PRESS_LOGS")
# When the first press comes after the settings window has shown, alternating run by run.
FIRST_PRESS_AFTER = (1.0, 3.0)
# How long a press may take to show a settled pill before the press counts as failed.
SHOW_BOUND = 5.0
# How long each press holds the key at least: a hold, not a tap.
HOLD = 1.0
# Where the pill shows: the middle of the screen's foot, wider than the widest pill.
AREA_WIDTH, AREA_HEIGHT = 720, 200


class XImage(ctypes.Structure):
    pass


class XImageFuncs(ctypes.Structure):
    _fields_ = [("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage))),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p),
                ("sub_image", ctypes.c_void_p), ("add_pixel", ctypes.c_void_p)]


XImage._fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                   ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                   ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                   ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                   ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                   ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                   ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                   ("obdata", ctypes.c_void_p), ("f", XImageFuncs)]


class Display:
    """One connection to the desktop's X server, for the key's press and the screen's pictures:
    both go through it, so a picture taken after the press is taken after the server had it."""

    def __init__(self, name):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(name.encode())
        if not self.display:
            raise AssertionError(f"cannot open the display {name}")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def key(self, keysym, down):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(keysym.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)
        self.x11.XSync(self.display, 0)

    def grab(self, x, y, width, height):
        """The screen's pixels in the box, as bytes (32 bits a pixel)."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height,
                                   ctypes.c_ulong(-1).value, 2)  # AllPlanes, ZPixmap
        if not image:
            raise AssertionError("the screen could not be read")
        try:
            i = image.contents
            return ctypes.string_at(i.data, i.bytes_per_line * i.height)
        finally:
            image.contents.f.destroy_image(image)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def silent_microphone(home):
    """An ALSA configuration whose default capture device gives silence, so that the pill's level
    meter stays flat and its pictures stay the same once drawn."""
    silence = os.path.join(home, "silence.raw")
    with open(silence, "wb") as f:
        f.write(bytes(2 * 16000))
    conf = os.path.join(home, "asound.conf")
    with open(conf, "w") as f:
        f.write(f'pcm.silence {{ type file; slave.pcm "null"; file "/dev/null"; '
                f'infile "{silence}"; format "raw" }}\npcm.!default silence\n')
    return conf


def install_home(home):
    data = os.path.join(home, "data", APP_ID)
    install_speech_model(FIXTURES, data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"active_stt_model": "sensevoice-small", "onboarding_completed": True}, f)
    return data


def press(display, area, before):
    """One press of the fn key until the pill settles, then its release; answers the press's
    figures in seconds."""
    frames = []
    start = time.monotonic()
    display.key("Control_R", True)
    try:
        while True:
            frame = display.grab(*area)
            frames.append((time.monotonic() - start, frame))
            last = [f for _, f in frames[-3:]]
            if len(last) == 3 and last[0] != before and last.count(last[0]) == 3:
                break
            if frames[-1][0] > SHOW_BOUND:
                raise AssertionError(f"no settled pill {SHOW_BOUND:.0f} s after the press")
            time.sleep(0.004)
        # Held on past the tap's length, so the release ends the recording (a tap would start a
        # hands-free one).
        time.sleep(max(0.0, HOLD - (time.monotonic() - start)))
    finally:
        display.key("Control_R", False)
    settled = frames[-1][1]
    shown = next(t for t, f in frames if f != before)
    settled_at = next(t for t, f in frames if f == settled)
    other = sum(1 for t, f in frames if shown <= t < settled_at and f != settled)
    return {"shown": shown, "settled": settled_at, "other": other, "frames": len(frames)}


def wait_for_screen(desktop, display, area, before, what):
    try:
        wait_until(what, lambda: display.grab(*area) == before, timeout=30)
    except AssertionError:
        desktop.save_screen("first-press-stuck", settle=False)
        raise


def one_run(desktop, display, first_press_after):
    home = temp_home()
    data = os.path.join(home, "data", APP_ID)
    process = None
    try:
        install_home(home)
        env = dict(program_env(desktop.env, home),
                   ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + silent_microphone(home))
        process = start_in_group([PROGRAM], env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        for line in ["Model sensevoice-small loaded successfully", "Fn key listener installed"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in log_text(data),
                       timeout=START_TIMEOUT,
                       context=lambda: last_log_lines(data))
        main = wait_until("the main window", lambda: desktop.find_window("Quelvo"), timeout=30)
        wait_until("the main window to be mapped",
                   lambda: desktop.window_info(main)["map_state"] == "IsViewable", timeout=30)
        # The settings window away from the screen's foot, so the pill shows over the desktop's
        # own background, which stays the same.
        desktop.run(["xdotool", "windowmove", str(main), "0", "0"], check=True)
        desktop.run(["xdotool", "mousemove", "1", "1"], check=True)
        time.sleep(first_press_after)
        area = ((desktop.width - AREA_WIDTH) // 2, desktop.height - AREA_HEIGHT, AREA_WIDTH,
                AREA_HEIGHT)
        presses = []
        for i in range(PRESSES):
            before = display.grab(*area)
            presses.append(press(display, area, before))
            wait_for_screen(desktop, display, area, before, f"the pill of press {i + 1} to go")
            time.sleep(0.5)
        return presses
    finally:
        if process:
            end_group(process)
        if LOGS:
            os.makedirs(LOGS, exist_ok=True)
            with open(os.path.join(LOGS, f"run-{time.time_ns()}.log"), "w") as f:
                f.write(log_text(data))
        remove_home(home)


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def figures(name, runs):
    print(f"{name}: {len(runs)} fresh runs, {PRESSES} presses each")
    later = [p for _, r in runs for p in r[1:]]
    spread = lambda ps, what: f"{ms(min(p[what] for p in ps))}–{ms(max(p[what] for p in ps))}"
    for what in ("shown", "settled"):
        l = statistics.median(p[what] for p in later)
        print(f"  {what}: later presses {ms(l)} ({spread(later, what)})")
        for after in FIRST_PRESS_AFTER:
            first = [r[0] for a, r in runs if a == after]
            f = statistics.median(p[what] for p in first)
            print(f"    first press {after:.0f} s after the window showed: {ms(f)} "
                  f"({spread(first, what)}); first − later {ms(f - l)}")
    # The press's place in its run: a first press slower than the second as well as the later
    # ones is the first show's own cost, not the start of every run's.
    by_place = [statistics.median(r[i]["shown"] for _, r in runs) for i in range(PRESSES)]
    print("  shown, by the press's place in its run: "
          + ", ".join(f"{i + 1}. {ms(t)}" for i, t in enumerate(by_place)))
    first = [r[0] for _, r in runs]
    print(f"  pictures neither before nor settled: first presses "
          f"{sum(p['other'] for p in first)}, later {sum(p['other'] for p in later)}")


def main():
    for compositor in (None, ["xcompmgr"]):
        name = "with xcompmgr" if compositor else "without a compositor"
        print(f"load before ({name}): {load_average()}", flush=True)
        desktop = Desktop(compositor=compositor)
        display = Display(desktop.env["DISPLAY"])
        try:
            runs = []
            for i in range(RUNS):
                after = FIRST_PRESS_AFTER[i % len(FIRST_PRESS_AFTER)]
                runs.append((after, one_run(desktop, display, after)))
        finally:
            display.close()
            desktop.close()
        figures(name, runs)
        print(f"load after: {load_average()}", flush=True)


if __name__ == "__main__":
    main()
