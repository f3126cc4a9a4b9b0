"""End-to-end tests of the Models view in the real main window under Xvfb and openbox, driven by
WebKitWebDriver. A download: the program's catalogue comes from a loopback catalogue service whose
one speech model is an archive of the synthetic SenseVoice model on a loopback file server; the
view shows the download's progress, the download completes, and the view activates the model.
A language model that cannot run: its card says so, with the reason, and deletes it. Run inside
dbus-run-session:
    model_download_e2e_test.py <path to quelvo> <speech fixtures folder>"""

import io
import json
import os
import struct
import sys
import tarfile
import threading
import unittest

from desktop import DesktopTest, LoopbackServer, log_text, send_body, wait_until

QUELVO = FIXTURES = None

TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"
CLICK_BY_TEXT = ("const b = [...document.querySelectorAll(arguments[0])]"
                 ".find(e => e.textContent === arguments[1]); if (b) b.click(); return !!b")

MODEL_ID = "sensevoice-e2e"
ARCHIVE = "sherpa-onnx-sense-voice-e2e.tar.bz2"


def archive(model_folder):
    """The model's files under one top folder, as the release archives hold them."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:bz2") as tar:
        for name in sorted(os.listdir(model_folder)):
            tar.add(os.path.join(model_folder, name), arcname=f"sense-voice-e2e/{name}")
    return out.getvalue()


def gguf_header(architecture):
    """A GGUF file of version 3 with no tensors and one metadata key, general.architecture."""
    def text(value):
        raw = value.encode()
        return struct.pack("<Q", len(raw)) + raw
    return (b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + text("general.architecture")
            + struct.pack("<I", 8) + text(architecture))


class ModelDownloadTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True})
        self.archive = archive(os.path.join(FIXTURES, "models", "sense_voice"))
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)

        def catalogue(handler):
            entry = {"id": MODEL_ID, "name": "SenseVoice E2E", "description": "Synthetic.",
                     "category": "Stt", "engine": "SenseVoice", "size_mb": 1, "speed_stars": 5,
                     "accuracy_stars": 1, "languages": "English", "license": "MIT",
                     "download_files": [{"url": f"{self.server.base}/files/{ARCHIVE}",
                                         "filename": ARCHIVE,
                                         "size_bytes": len(self.archive)}]}
            send_body(handler, json.dumps([entry]).encode(), "application/json")

        self.server = LoopbackServer({
            "/api/client/models": catalogue,
            f"/files/{ARCHIVE}": lambda h: send_body(h, self.archive, gate=self.gate),
        })
        self.addCleanup(self.server.close)
        self.env["QUELVO_CATALOGUE_BASE_URL"] = self.server.base
        self.start_program(QUELVO)

    def texts(self, css):
        return self.driver.execute(TEXTS, css)

    def ok(self, command, args=None):
        status, value = self.driver.invoke(command, args)
        self.assertEqual(status, "ok", value)
        return value

    def test_download_shows_progress_completes_and_activates_the_model(self):
        card = f"[data-testid=model-{MODEL_ID}]"
        wait_until("the Models entry", lambda: self.driver.execute(
            CLICK_BY_TEXT, ".nav-entry", "Models"))
        wait_until("the catalogue service's model in the view",
                   lambda: self.texts(f"{card} .model-name") == ["SenseVoice E2E"], timeout=20)
        self.assertTrue(self.driver.execute(CLICK_BY_TEXT, f"{card} .model-button", "Download"))

        # Half of the archive has arrived; the rest waits for the gate.
        def progress():
            label = self.texts(f"{card} .model-progress-label")
            percent = self.texts(f"{card} .model-progress-percent")
            if label != ["Downloading..."] or not percent:
                return None
            value = float(percent[0].removesuffix("%"))
            return value if 0 < value < 99 else None

        percent = wait_until("the download's progress on the card", progress, timeout=20)
        self.assertAlmostEqual(percent, 50, delta=10)
        self.assertEqual(self.texts(f"{card} .model-button"), ["Cancel"])
        self.assertEqual(self.ok("get_status").get("active_stt_model"), None)

        self.gate.set()
        wait_until("the model in use", lambda: self.texts(f"{card} .model-in-use") == ["In use"],
                   timeout=30, interval=0.1)
        self.assertEqual(self.texts(f"{card} .model-progress"), [])
        status = next(m["status"] for m in self.ok("get_models") if m["id"] == MODEL_ID)
        self.assertEqual(status, "Active")
        # The archive's files are unpacked into the model's folder, and the archive is gone.
        folder = os.path.join(self.data, "models", "stt", MODEL_ID)
        self.assertEqual(sorted(os.listdir(folder)), sorted(os.listdir(
            os.path.join(FIXTURES, "models", "sense_voice"))))
        wait_until("the model's load in the log",
                   lambda: f"Model {MODEL_ID} loaded successfully" in log_text(self.data),
                   timeout=20)


class FailedLanguageModelTest(DesktopTest):
    MODEL = "bert-e2e"
    REASON = ("This model cannot polish text: it is an embedding model (architecture \"bert\"), "
              "not a chat model. Delete it and choose another language model.")

    def setUp(self):
        # An embedding model left active by an earlier run, with polishing on.
        self.start_desktop({"onboarding_completed": True, "llm_polish_enabled": True,
                            "active_llm_model": self.MODEL})
        self.folder = os.path.join(self.data, "models", "llm", self.MODEL)
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, self.MODEL + ".gguf"), "wb") as f:
            f.write(gguf_header("bert"))
        self.start_program(QUELVO)

    def test_the_card_shows_the_failure_and_its_reason_and_deletes_the_model(self):
        texts = lambda css: self.driver.execute(TEXTS, css)
        # The General view's badge names the model and the reason.
        badge = wait_until("the failed badge", lambda: self.driver.execute(
            "const b = document.querySelector('.llm-badge.failed'); return b && b.title"),
            timeout=30)
        self.assertEqual(badge, f"LLM failed \u2014 {self.MODEL}: {self.REASON}")

        card = f"[data-testid=model-{self.MODEL}]"
        wait_until("the Models entry", lambda: self.driver.execute(
            CLICK_BY_TEXT, ".nav-entry", "Models"))
        wait_until("the language models", lambda: self.driver.execute(
            CLICK_BY_TEXT, "[role=tab]", "Text polish (LLM)"))
        wait_until("the failed card", lambda: texts(f"{card} .model-failed") == ["Failed to load"],
                   timeout=20)
        self.assertEqual(texts(f"{card} [data-testid=model-failure]"), [self.REASON])
        self.assertEqual(texts(f"{card} .model-in-use"), [])
        # The pointer is not over the card, and its delete button shows all the same.
        main = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"))
        info = self.desktop.window_info(main)
        self.desktop.run(["xdotool", "mousemove", str(info["x"] + 5), str(info["y"] + 5)])
        self.assertEqual(self.driver.execute(
            "return getComputedStyle(document.querySelector(arguments[0])).visibility",
            f"{card} .model-delete"), "visible")
        self.driver.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})",
                            card)
        # The reason is on the screen, not only in the page: its box holds drawn pixels.
        x, y, w, h = (int(v) for v in self.driver.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.x, r.y, r.width, r.height]", f"{card} [data-testid=model-failure]"))
        wait_until("the reason drawn on the screen", lambda: self.desktop.count_pixels(
            info["x"] + x, info["y"] + y, w, h, dark=False) < w * h * 0.95, timeout=20)
        self.desktop.save_screen("models-failed-language-model")

        # A real click on that button, then the confirmation's Delete, removes the model.
        button = self.driver.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.x + r.width / 2, r.y + r.height / 2]", f"{card} .model-delete")
        self.desktop.click(info["x"] + int(button[0]), info["y"] + int(button[1]))
        wait_until("the confirmation", lambda: self.driver.execute(
            CLICK_BY_TEXT, "[role=dialog] button", "Delete"))
        wait_until("the card to go", lambda: texts(card) == [], timeout=20)
        self.assertFalse(os.path.exists(self.folder))
        status, value = self.driver.invoke("get_status")
        self.assertEqual(status, "ok", value)
        self.assertIsNone(value["active_llm_model"])


if __name__ == "__main__":
    QUELVO, FIXTURES = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
