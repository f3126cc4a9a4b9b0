"""End-to-end test of a model download in the real main window under Xvfb and openbox, driven by
WebKitWebDriver: the program's catalogue comes from a loopback catalogue service whose one
speech model is an archive of the synthetic SenseVoice model on a loopback file server. The
Models view shows the download's progress, the download completes, and the view activates the
model. Run inside dbus-run-session:
    model_download_e2e_test.py <path to quelvo> <speech fixtures folder>"""

import io
import json
import os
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


if __name__ == "__main__":
    QUELVO, FIXTURES = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
