#!/usr/bin/env bash
# Sets the Vellumbright render bridge up on a rented Vast server, once. Launched detached by the
# studio over SSH; everything printed here lands in setup.log beside this file, which the studio
# reads back. Any failing step leaves the "failed" marker and stops the setup; "ready" is made
# only at the very end.
set -Eeuo pipefail

BRIDGE=/workspace/vellumbright-api
trap 'touch "$BRIDGE/failed"' ERR
cd "$BRIDGE"

# The bridge credential of this server: the studio fills it in just before upload.
BRIDGE_KEY='INCDLYXFNOZH_HHQLBK_EKJVRP_WNYHMF'

# The tunnel client used when the template has none: one pinned release, checked against its
# published SHA-256 before it is made executable. Update both together.
CLOUDFLARED_URL='https://github.com/cloudflare/cloudflared/releases/download/2026.10.7/cloudflared-linux-amd64'
CLOUDFLARED_SHA256='1f99fb518b83dec2ba8d870a7cc991d82a77e6196295a3d2754ba17ab9f91872'

# Where a missing video VAE can be found; named in the failure that asks for it.
VAE_SOURCE='https://huggingface.co/vellumbright/minimax-h3/tree/main/vae'

# 1. Wait for the template to finish provisioning and for its ComfyUI to answer.
python3 - <<'PY'
import json
import os
import re
import sys
import time
import urllib.request

LIMIT = 6 * 3600
PROVISIONING_LOG = "/var/log/portal/provisioning.log"
ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]")
# Loopback requests never go through a proxy.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fail(message):
    print(message, flush=True)
    sys.exit(1)


def template_ready():
    if os.path.exists("/.provisioning_failed"):
        fail("Vast template provisioning failed. Check /var/log/portal/provisioning.log.")
    if os.path.exists("/.provisioning") or not os.path.isfile("/workspace/ComfyUI/main.py"):
        return False
    try:
        with OPENER.open("http://127.0.0.1:18188/system_stats", timeout=5) as reply:
            if reply.status != 200:
                return False
            stats = json.loads(reply.read().decode("utf-8", "replace"))
        return isinstance(stats, dict) and isinstance(stats.get("system"), dict)
    except Exception:
        return False


def download_progress():
    # Only model-download progress is relayed, so provisioning credentials never reach setup.log.
    if not os.path.exists(PROVISIONING_LOG):
        return []
    with open(PROVISIONING_LOG, "rb") as log:
        log.seek(0, os.SEEK_END)
        log.seek(max(0, log.tell() - 8000))
        text = ESCAPES.sub("", log.read().decode("utf-8", "replace"))
    lines = [line.strip() for line in text.splitlines()]
    lines = [line for line in lines if ".safetensor" in line and "%" in line][-5:]
    shown = []
    for line in lines:
        if line not in shown:
            shown.append(line)
    return shown


start = time.monotonic()
while not template_ready():
    if time.monotonic() - start > LIMIT:
        fail("Timed out waiting six hours for Vast template provisioning and ComfyUI startup.")
    print("Waiting for Vast template provisioning and ComfyUI startup...", flush=True)
    try:
        for line in download_progress():
            print(line, flush=True)
    except OSError:
        pass
    time.sleep(15)
print("Vast template finished; ComfyUI responds. Starting Vellumbright setup.", flush=True)
PY

# 2. Bring the template's ComfyUI up to date, in the template's own environment.
set +u
source /venv/main/bin/activate
set -u
cd /workspace/ComfyUI
git checkout master
git pull --ff-only
pip install -r requirements.txt
pip install -U --pre comfyui-manager
cd "$BRIDGE"

# 3. The environment file: ComfyUI's arguments with the manager enabled, and the bridge key.
BRIDGE_KEY="$BRIDGE_KEY" python - <<'PY'
import os

ENV_FILE = "/workspace/.env"


def lines_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []


def comfy_arguments(lines):
    found = None
    for line in lines:
        if line.startswith("COMFYUI_ARGS="):
            found = line.split("=", 1)[1].strip('"').strip("'")
    return found


env_lines = lines_of(ENV_FILE)
arguments = comfy_arguments(env_lines)
if arguments is None:
    arguments = comfy_arguments(lines_of("/etc/environment"))
if arguments is None:
    arguments = os.environ.get("COMFYUI_ARGS", "")
if "--enable-manager" not in arguments:
    arguments += " --enable-manager"

kept = [line for line in env_lines if not line.startswith(("COMFYUI_ARGS=", "TESSELGATE_API_KEY="))]
kept.append('COMFYUI_ARGS="%s"' % arguments)
kept.append('TESSELGATE_API_KEY="%s"' % os.environ["BRIDGE_KEY"])
partial = ENV_FILE + ".tmp"
descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(descriptor, "w", encoding="utf-8") as file:
    file.write("\n".join(kept) + "\n")
os.chmod(partial, 0o600)
os.replace(partial, ENV_FILE)
PY

# 4. ComfyUI picks the new arguments up.
supervisorctl restart comfyui

# 5. The template's models are all there, and the workflow templates name the video VAE it has.
VAE_SOURCE="$VAE_SOURCE" python - --templates "$BRIDGE/templates" <<'PY'
import argparse
import json
import os
import sys

REQUIRED = [
    "minimax_h3_fl2va_pruned_int8_convrot.safetensors",
    "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
    "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
    "minimax_h3_audio_vae_fp32.safetensors",
    "minimax_h3_fl2v_turbo_8step_v1.0_comfyui_bf16.safetensors",
    "minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors",
]
VIDEO_VAES = [
    "minimax_h3_video_vae_fp16.safetensors",
    "minimax_h3_video_vae_int8_convrot.safetensors",
]
DEFAULT_TEMPLATES = ["/workspace/vellumbright-api/templates", "/opt/tesselgate/templates"]


def fail(message):
    print(message, flush=True)
    sys.exit(1)


def inventory(folder):
    """Every non-empty *.safetensors file under the folder by name; the first found wins."""
    found = {}
    visited = set()
    for current, folders, files in os.walk(folder, followlinks=True):
        real = os.path.realpath(current)
        if real in visited:
            folders[:] = []
            continue
        visited.add(real)
        folders.sort()
        for name in sorted(files):
            if not name.endswith(".safetensors") or name in found:
                continue
            path = os.path.join(current, name)
            try:
                if os.path.isfile(path) and os.path.getsize(path) > 0:
                    found[name] = path
            except OSError:
                pass
    return found


def fix(value, loader, changed):
    if isinstance(value, dict):
        if value.get("class_type") == "VAELoader":
            inputs = value.get("inputs")
            if isinstance(inputs, dict) and isinstance(inputs.get("vae_name"), str):
                name = inputs["vae_name"]
                if name.replace("\\", "/").split("/")[-1] in VIDEO_VAES and name != loader:
                    inputs["vae_name"] = loader
                    changed[0] = True
        for member in value.values():
            fix(member, loader, changed)
    elif isinstance(value, list):
        for member in value:
            fix(member, loader, changed)


parser = argparse.ArgumentParser()
parser.add_argument("--models", default="/workspace/ComfyUI/models")
parser.add_argument("--templates", action="append")
options = parser.parse_args()

models = options.models
vae_folder = os.path.join(models, "vae")
everything = inventory(models)
missing = [name for name in REQUIRED if name not in everything]
vaes = inventory(vae_folder)
video_vae = next((vaes[name] for name in VIDEO_VAES if name in vaes), None)
if video_vae is None:
    missing.append("video VAE: " + " OR ".join(VIDEO_VAES))
if missing:
    fail(
        "Template is missing MiniMax models: " + ", ".join(missing)
        + ". Install a video VAE under " + vae_folder
        + "; models are not downloaded by the API installer. Source: " + os.environ.get("VAE_SOURCE", "")
    )
loader = os.path.relpath(video_vae, vae_folder).replace(os.sep, "/")

if options.templates:
    folders = options.templates
    for folder in folders:
        if not os.path.isdir(folder):
            fail("Workflow template directory not found: " + folder)
else:
    folders = [folder for folder in DEFAULT_TEMPLATES if os.path.isdir(folder)]
    if not folders:
        fail("Workflow template directory not found: " + DEFAULT_TEMPLATES[0])

for folder in folders:
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith(".json") or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as file:
            workflow = json.load(file)
        changed = [False]
        fix(workflow, loader, changed)
        if not changed[0]:
            continue
        partial = path + ".tmp"
        with open(partial, "w", encoding="utf-8") as file:
            json.dump(workflow, file, indent=2, ensure_ascii=False)
            file.write("\n")
        os.replace(partial, path)
        print("Updated video VAE in " + path, flush=True)

print("MiniMax models ready. Video VAE: " + loader, flush=True)
PY

# 6. The bridge itself, from the unpacked sources.
bash install.sh

# 7. The bridge answers, and sees ComfyUI.
python3 - <<'PY'
import json
import sys
import time
import urllib.request

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for attempt in range(60):
    try:
        with OPENER.open("http://127.0.0.1:18500/health", timeout=5) as reply:
            health = json.loads(reply.read().decode("utf-8", "replace"))
        if isinstance(health, dict) and health.get("ok") is True and health.get("comfyui") == "ok":
            print("ComfyUI and workflow API health checks passed.", flush=True)
            sys.exit(0)
    except Exception:
        pass
    time.sleep(2)
print("Workflow API did not become healthy after installation. Check supervisor logs.", flush=True)
sys.exit(1)
PY

# 8. The tunnel client, when the template brought none. A download that doesn't match the pinned
# checksum is deleted unrun, and setup fails.
if ! command -v cloudflared >/dev/null 2>&1; then
  CLIENT=/usr/local/bin/cloudflared
  PARTIAL="$CLIENT.download"
  rm -f "$PARTIAL"
  curl --fail --location --retry 3 --proto '=https' --output "$PARTIAL" "$CLOUDFLARED_URL"
  if ! printf '%s  %s\n' "$CLOUDFLARED_SHA256" "$PARTIAL" | sha256sum --check --status -; then
    rm -f "$PARTIAL"
    echo "The downloaded tunnel client does not match its pinned SHA-256; it was not installed."
    false
  fi
  chmod 755 "$PARTIAL"
  mv -f "$PARTIAL" "$CLIENT"
fi

# 9. The quick tunnel to the bridge, kept running by supervisor.
mkdir -p /etc/supervisor/conf.d
cat > /etc/supervisor/conf.d/vellumbright-tunnel.conf <<'CONF'
[program:vellumbright-tunnel]
command=cloudflared tunnel --url http://localhost:18500 --no-autoupdate
autostart=true
autorestart=true
redirect_stderr=true
stdout_logfile=/var/log/vellumbright-tunnel.log
stdout_logfile_maxbytes=2MB
stdout_logfile_backups=1
CONF
supervisorctl reread
supervisorctl update

# 10. Done.
touch "$BRIDGE/ready"
echo "Setup complete: ComfyUI and workflow API are healthy; HTTPS tunnel started."
