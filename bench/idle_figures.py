"""The program's cost while it waits, beside a like-for-like anchor, on a throw-away desktop.

The program side: the program with a home whose settings have the onboarding done, polishing on
and a tiny GGUF model (tests/fixtures/llm/tiny_llm.py) as the active LLM model, so that it starts
llama.cpp's llama-server at launch. Once the server is ready, the settings window is closed (it
hides) and, after a settling pause, the program's process tree (the program, its web and network
processes, the server and whatever watches it) is measured for a window of time.

The anchor: a bare GTK window with a WebKitGTK view of a blank page (shell_bench bare-idle) and
the same llama-server, started with the arguments the program gave its own (another port and key
file), asked once whether it is ready before the window and then left unprobed.

Figures, each over the whole window for every thread of every process of a side:
- CPU: utime + stime of each process from /proc/PID/stat, with cutime + cstime, so what children
  that ended inside the window used counts too; as a share of one core.
- Wake-ups: context switches (voluntary + nonvoluntary, /proc/PID/task/TID/status), read every
  SAMPLE seconds; a thread that starts and ends between two readings is missed, so the processes
  started inside the window are counted beside it.
Every wait is bounded, and every program started here ends with its process group.
    idle_figures.py <bin folder> <python with numpy> <gguf-py folder> <tiny model writer>"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from page_marks import end_group, instance_running, load_average, start_in_group
from desktop import (APP_ID, START_TIMEOUT, Desktop, free_port, last_log_lines, log_text,
                     program_env, remove_home, temp_home, wait_until)

BIN, GGUF_PYTHON, GGUF_PY, TINY_LLM = sys.argv[1:5]
# The program measured: the build's own, unless QUELVO_BENCH_IDLE_PROGRAM names another build's
# (its llama-server beside it), to compare two builds against the same anchor.
PROGRAM = os.environ.get("QUELVO_BENCH_IDLE_PROGRAM") or os.path.join(BIN, "quelvo")
SECONDS = float(os.environ.get("QUELVO_BENCH_IDLE_SECONDS", "45"))
ROUNDS = int(os.environ.get("QUELVO_BENCH_IDLE_ROUNDS", "1"))
# After the start (and the window's close) before the window: the pages' first work, the first
# catalogue attempt and the server's warm-up are over by then. On a machine that has a route but
# cannot reach the analytics host (no name resolves), the analytics client's delivery of the
# start-up events (a first send and three retries over some 25 s, each waking the web, network
# and program processes) is not: its last attempts fall inside the default window.
SETTLE = float(os.environ.get("QUELVO_BENCH_IDLE_SETTLE", "10"))
# How long the closed settings window must stay unmapped before the settle starts (its page's one
# show per load comes a few seconds after the start, later on a loaded machine).
MAIN_HIDDEN_FOR = 5.0
SAMPLE = 0.25
MODEL_ID = "tiny-llm"
TICKS = os.sysconf("SC_CLK_TCK")
# Goals: CPU within 1.5 times the anchor's, at most 10 wake-ups a second.
CPU_GOAL, WAKE_GOAL = 1.5, 10.0


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(path):
    """The fields of a /proc stat file after the command's name: field 3 (state) is [0]."""
    s = read(path)
    if s is None:
        return None
    return s[s.rfind(")") + 2:].split()


def tree(roots):
    """The pids of `roots` and every process below them."""
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            f = stat_fields(f"/proc/{name}/stat")
            if f:
                parent[int(name)] = int(f[1])
    found = {r for r in roots if r in parent}
    grew = True
    while grew:
        grew = False
        for pid, ppid in parent.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def process_cpu(pids):
    """{(pid, start time): utime + stime + cutime + cstime in ticks}."""
    out = {}
    for pid in pids:
        f = stat_fields(f"/proc/{pid}/stat")
        if f:
            out[(pid, int(f[19]))] = sum(int(v) for v in f[11:15])
    return out


def comm(pid):
    return (read(f"/proc/{pid}/comm") or "?").strip()


def task_switches(pids):
    """{(pid, tid, start time): (context switches, process name)} for every thread."""
    out = {}
    for pid in pids:
        name = comm(pid)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            status = read(f"/proc/{pid}/task/{tid}/status")
            f = stat_fields(f"/proc/{pid}/task/{tid}/stat")
            thread = (read(f"/proc/{pid}/task/{tid}/comm") or "?").strip()
            if not status or not f:
                continue
            n = 0
            for line in status.splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    n += int(line.split()[1])
            out[(pid, int(tid), int(f[19]))] = (n, (name, thread))
    return out


def measure(roots, seconds):
    """CPU (% of one core), wake-ups per second, wake-ups per second by process name, and the
    processes started, of the trees below `roots` over `seconds`."""
    pids = tree(roots)
    start_pids = set(pids)
    cpu_start = process_cpu(pids)
    tasks = task_switches(pids)
    first = {k: n for k, (n, _) in tasks.items()}
    last = dict(first)
    names = {k: name for k, (_, name) in tasks.items()}
    seen_pids = set(pids)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(max(0.0, min(SAMPLE, seconds - (time.monotonic() - start))))
        pids = tree(roots)
        seen_pids |= pids
        for k, (n, name) in task_switches(pids).items():
            first.setdefault(k, 0)  # started inside the window: every switch is the window's
            last[k] = n
            names[k] = name
    cpu_end = process_cpu(pids)
    elapsed = time.monotonic() - start
    cpu = (sum(cpu_end.values()) - sum(cpu_start.values())) / TICKS / elapsed * 100
    by_name, by_thread = {}, {}
    for k, n in last.items():
        rate = (n - first[k]) / elapsed
        process, thread = names[k]
        by_name[process] = by_name.get(process, 0) + rate
        by_thread[f"{process}/{thread}"] = by_thread.get(f"{process}/{thread}", 0) + rate
    wakeups = sum(by_name.values())
    return cpu, wakeups, by_name, by_thread, len(seen_pids - start_pids)


def write_tiny_llm(path):
    env = dict(os.environ, PYTHONPATH=GGUF_PY)
    subprocess.run([GGUF_PYTHON, TINY_LLM, path], env=env, check=True, timeout=120,
                   stdout=subprocess.DEVNULL)


def server_pid(roots):
    for pid in tree(roots):
        if comm(pid) == "llama-server":
            return pid
    return None


def close_main_window(desktop):
    """Clicks the settings window's close button until the window is unmapped and stays so for
    MAIN_HIDDEN_FOR seconds: the page shows its window once per load, so a click before that show
    is undone by it. Answers the window."""
    window = wait_until("the main window", lambda: desktop.find_window("Quelvo"),
                        timeout=START_TIMEOUT)
    wait_until("the main window to be mapped", lambda: (
        lambda i: i if i["map_state"] == "IsViewable" else None)(desktop.window_info(window)),
        timeout=START_TIMEOUT)
    desktop.close_by_its_button(window, stay_hidden=MAIN_HIDDEN_FOR, timeout=START_TIMEOUT)
    return window


def assert_main_hidden(desktop, window, when):
    if desktop.window_info(window)["map_state"] != "IsUnMapped":
        raise AssertionError(f"the settings window was shown again {when}")


def program_side(desktop, model):
    """Measures the program with `model` as its active LLM model; answers its figures and its
    server's command line."""
    home = temp_home()
    data = os.path.join(home, "data", APP_ID)
    folder = os.path.join(data, "models", "llm", MODEL_ID)
    os.makedirs(folder)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"onboarding_completed": True, "llm_polish_enabled": True,
                   "active_llm_model": MODEL_ID}, f)
    shutil.copyfile(model, os.path.join(folder, MODEL_ID + ".gguf"))
    p = start_in_group([PROGRAM], program_env(desktop.env, home),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until("the program's llama-server to be ready",
                   lambda: "llama-server ready on port" in log_text(data),
                   timeout=START_TIMEOUT, context=lambda: last_log_lines(data))
        main_window = close_main_window(desktop)
        time.sleep(SETTLE)
        assert_main_hidden(desktop, main_window, "before the window")
        server = server_pid([p.pid])
        if server is None:
            raise AssertionError("the program's llama-server is not running\n"
                                 + last_log_lines(data))
        args = read(f"/proc/{server}/cmdline").split("\0")[:-1]
        args[0] = os.path.realpath(f"/proc/{server}/exe")
        figures = measure([p.pid], SECONDS)
        assert_main_hidden(desktop, main_window, "during the window")
        if p.poll() is not None:
            raise AssertionError(f"the program ended during the window: {p.returncode}")
        return figures, args
    finally:
        end_group(p)
        wait_until("the program to let go of the single-instance name",
                   lambda: not instance_running(), timeout=START_TIMEOUT)
        remove_home(home)


def anchor_side(desktop, server_args, model):
    """Measures the bare window and the same llama-server (on `model`, a copy of the program's),
    unprobed."""
    home = temp_home()
    args = list(server_args)
    port = free_port()
    args[args.index("--port") + 1] = str(port)
    args[args.index("-m") + 1] = model
    if "--api-key-file" in args:
        key = os.path.join(home, "key")
        with open(key, "w") as f:
            f.write("idle-bench-key")
        args[args.index("--api-key-file") + 1] = key
    env = program_env(desktop.env, home)
    limit = str(int(SECONDS + SETTLE + START_TIMEOUT * 2))
    view = start_in_group([os.path.join(BIN, "shell_bench"), "bare-idle", limit], env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    said = open(os.path.join(home, "server.log"), "w+")
    server = start_in_group(args, env, stdout=said, stderr=said, stdin=subprocess.DEVNULL)
    try:
        wait_until("the bare window", lambda: desktop.find_window("Bare idle view"),
                   timeout=START_TIMEOUT)

        def ready():
            # A fresh connection each time, closed at once: nothing stays open into the window.
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
                    return r.status == 200
            except OSError:
                if server.poll() is not None:
                    said.seek(0)
                    raise AssertionError(f"the anchor's llama-server ended with "
                                         f"{server.returncode}: {said.read()[-2000:]}")
                return False

        wait_until("the anchor's llama-server to be ready", ready, timeout=START_TIMEOUT)
        time.sleep(SETTLE)
        return measure([view.pid, server.pid], SECONDS)
    finally:
        end_group(view)
        end_group(server)
        said.close()
        remove_home(home)


def line(label, figures):
    cpu, wakeups, by_name, by_thread, started = figures

    def top(rates, n):
        ranked = sorted(rates.items(), key=lambda kv: -kv[1])[:n]
        return ", ".join(f"{name} {rate:.1f}" for name, rate in ranked if rate >= 0.05)

    return (f"{label}: CPU {cpu:.2f} % of one core, {wakeups:.1f} wake-ups/s ({top(by_name, 5)}; "
            f"busiest threads: {top(by_thread, 6)}); {started} processes started in the window")


def main():
    desktop = Desktop()
    models = tempfile.mkdtemp(prefix="quelvo-idle-bench-")
    try:
        model = os.path.join(models, MODEL_ID + ".gguf")
        write_tiny_llm(model)
        print(f"program: {PROGRAM}; load average before: {load_average()}", flush=True)
        program, anchor = [], []
        for r in range(ROUNDS):
            figures, server_args = program_side(desktop, model)
            program.append(figures)
            print(f"round {r + 1}, " + line(f"program + its llama-server, {SECONDS:.0f} s",
                                            figures), flush=True)
            anchor.append(anchor_side(desktop, server_args, model))
            print(f"round {r + 1}, " + line(
                f"bare GTK+WebKit window + the same llama-server unprobed, {SECONDS:.0f} s",
                anchor[-1]), flush=True)
            print(f"load average: {load_average()}", flush=True)
        pc, ac = (statistics.median(f[0] for f in runs) for runs in (program, anchor))
        pw, aw = (statistics.median(f[1] for f in runs) for runs in (program, anchor))
        ratio = pc / ac if ac > 0 else float("inf")
        print(f"idle CPU (medians of {ROUNDS} round(s)): program {pc:.2f} %, anchor {ac:.2f} %; "
              f"ratio {ratio:.2f} (goal <= {CPU_GOAL})")
        print(f"idle wake-ups per second: program and its server {pw:.1f} (goal <= "
              f"{WAKE_GOAL:.0f}), anchor {aw:.1f}")
        print(f"load average after: {load_average()}")
    finally:
        desktop.close()
        shutil.rmtree(models, ignore_errors=True)


if __name__ == "__main__":
    main()
