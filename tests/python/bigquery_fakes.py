"""The BigQuery stand-in (tests/fakes/bigquery_server.py) as the Python tests start
it, and the user's default credentials that send tokens to its refresh-token grant."""
import json
import pathlib
import subprocess
import sys
import time
import urllib.request

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
TOKEN = "ya29.e2e-TOKEN-7d41c0ffee"


class StandIn:
    def __init__(self, tmp_path):
        port_file = tmp_path / "bigquery.port"
        self.proc = subprocess.Popen([sys.executable, str(FAKES / "bigquery_server.py"), "--token", TOKEN,
                                      "--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not (port_file.exists() and port_file.read_text().strip()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"the stand-in did not start: {self.proc.stderr.read()}")
            time.sleep(0.05)
        self.host = f"127.0.0.1:{port_file.read_text().strip()}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(f"http://{self.host}{path}", data=data), timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def adc_file(server):
    return json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": "csecret",
                       "refresh_token": "rtoken", "token_uri": f"http://{server.host}/token"})
