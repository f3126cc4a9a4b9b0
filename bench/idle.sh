#!/usr/bin/env bash
# What the program costs while it waits: its CPU and wake-ups per second (the program, its web
# processes and its llama-server together; settings window hidden, polish on with a tiny model)
# beside a bare GTK+WebKit window with the same llama-server left unprobed, in one run on a
# throw-away Xvfb with openbox and a session bus (bench/idle_figures.py says how).
# QUELVO_BENCH_IDLE_SECONDS (default 45) is each side's window, QUELVO_BENCH_IDLE_ROUNDS
# (default 1) how many times the two sides alternate; QUELVO_BENCH_IDLE_PROGRAM names another
# build's quelvo to measure against the same anchor.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$BUILD/bin/shell_bench" ]; then
  echo "shell_bench is not built (GTK 3 and WebKitGTK 4.1 were missing at build time)"
  exit 0
fi
deps=$(sed -n 's/^QUELVO_DEPS_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
python=$(sed -n 's/^QUELVO_GGUF_PYTHON:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
exec dbus-run-session -- python3 "$ROOT/bench/idle_figures.py" "$BUILD/bin" "${python:-/usr/bin/python3}" \
  "$deps/llama.cpp/src/gguf-py" "$ROOT/tests/fixtures/llm/tiny_llm.py"
