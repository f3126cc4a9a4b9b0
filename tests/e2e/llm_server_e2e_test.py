"""The program with llama.cpp's real llama-server beside it, on a throw-away desktop: polishing
on, and the active LLM model a tiny GGUF written for the test, which answers every prompt with
"hello world". The page's polish test must come back with the model's answer, not the text it
was given. Run inside dbus-run-session:
    llm_server_e2e_test.py <quelvo> <python with numpy> <gguf-py folder> <tiny model writer>"""

import os
import subprocess
import sys
import unittest

from desktop import DesktopTest, log_text, wait_until

QUELVO = GGUF_PYTHON = GGUF_PY = TINY_LLM = None
MODEL_ID = "tiny-llm"


def write_tiny_llm(path, *words):
    env = dict(os.environ, PYTHONPATH=GGUF_PY)
    subprocess.run([GGUF_PYTHON, TINY_LLM, path, *words], env=env, check=True)


class RealServerTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True, "llm_polish_enabled": True,
                            "active_llm_model": MODEL_ID})
        folder = os.path.join(self.data, "models", "llm", MODEL_ID)
        os.makedirs(folder)
        write_tiny_llm(os.path.join(folder, MODEL_ID + ".gguf"))
        self.start_program(QUELVO)

    def ok(self, command, args=None):
        status, value = self.driver.invoke(command, args)
        self.assertEqual(status, "ok", value)
        return value

    def test_polish_comes_back_from_the_real_server(self):
        status = {}

        def ready():
            status.update(self.ok("get_llm_server_status"))
            return status["running"] or status["failed"]

        wait_until("the LLM server to be ready", ready, timeout=60)
        self.assertTrue(status["running"], f"{status}\n{log_text(self.data)}")
        self.assertEqual(status["model_id"], MODEL_ID)
        # The server that answers is llama.cpp's, started from beside the program.
        server = os.path.join(os.path.dirname(QUELVO), "llama-server")
        self.assertIn(f"Starting llama-server on port {status['port']}", log_text(self.data))
        with open(os.devnull, "w") as null:
            version = subprocess.run([server, "--version"], capture_output=True, text=True,
                                     check=True, stdin=null)
        self.assertIn("version: 0.4.0", version.stdout + version.stderr)

        prompt = self.ok("get_llm_polish_prompt")["prompt"]
        said = "so um this is what i said into the microphone"
        result = self.ok("test_polish_text", {"text": said, "systemPrompt": prompt})
        self.assertEqual(result["original"], said)
        self.assertEqual(result["polished"], "hello world", result)


if __name__ == "__main__":
    QUELVO, GGUF_PYTHON, GGUF_PY, TINY_LLM = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
