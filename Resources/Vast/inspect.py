# Reports how far the Vellumbright bridge setup on this server got, as one line of JSON: the
# setup markers, the bridge's health, whether ComfyUI has work queued, the quick tunnel's public
# address and the ends of the setup and bridge logs. Every probe's failure is swallowed, so the
# line is always printed.
import json
import os
import re
import subprocess
import urllib.request

BRIDGE = "/workspace/vellumbright-api"
TUNNEL_LOG = "/var/log/vellumbright-tunnel.log"
# One lower-case label under the quick-tunnel service's domain, and nothing more of a host after it.
TUNNEL_ADDRESS = re.compile(r"https://[a-z0-9-]+\.VELLUMBRIGHT_TUNNEL_DOMAIN_PATTERN(?![A-Za-z0-9.-])")
# Loopback requests never go through a proxy.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(address):
    with OPENER.open(address, timeout=5) as reply:
        return json.loads(reply.read().decode("utf-8", "replace"))


def tail(path, size):
    with open(path, "rb") as file:
        file.seek(0, os.SEEK_END)
        file.seek(max(0, file.tell() - size))
        return file.read().decode("utf-8", "replace")


def marker(name):
    return os.path.exists(os.path.join(BRIDGE, name))


def queue_busy():
    try:
        queue = fetch("http://127.0.0.1:18188/queue")
        running = queue.get("queue_running")
        pending = queue.get("queue_pending")
        if isinstance(running, list) and isinstance(pending, list):
            return bool(running) or bool(pending)
    except Exception:
        pass
    return None


def healthy():
    try:
        health = fetch("http://127.0.0.1:18500/health")
        return isinstance(health, dict) and health.get("ok") is True and health.get("comfyui") == "ok"
    except Exception:
        return False


def tunnel_address():
    try:
        if os.path.exists(TUNNEL_LOG):
            found = TUNNEL_ADDRESS.findall(tail(TUNNEL_LOG, 20000)[-20000:])
            if found:
                return found[-1]
    except Exception:
        pass
    return None


def setup_log():
    try:
        return tail(os.path.join(BRIDGE, "setup.log"), 12000)
    except Exception:
        return ""


def bridge_log():
    try:
        tailed = subprocess.run(
            ["supervisorctl", "tail", "-4000", "tesselgate"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=5,
        )
        output = tailed.stdout.decode("utf-8", "replace")
        if tailed.returncode == 0 and not output.lstrip().startswith(("ERROR", "error:")):
            return output[-4000:], "supervisor: tesselgate"
    except Exception:
        pass
    source = "supervisor: tesselgate"
    for path in ["/var/log/portal/tesselgate.log", "/var/log/tesselgate.log", os.path.join(BRIDGE, "debug.log")]:
        try:
            if os.path.isfile(path):
                source = path
                text = tail(path, 4000)
                if text:
                    return text, source
        except Exception:
            pass
    return "", source


debug_log, debug_source = bridge_log()
report = {
    "queueBusy": queue_busy(),
    "ready": marker("ready"),
    "started": marker("started"),
    "healthy": healthy(),
    "failed": marker("failed"),
    "url": tunnel_address(),
    "log": setup_log(),
    "debugLog": debug_log,
    "debugSource": debug_source,
}
print(json.dumps(report, ensure_ascii=True))
