#!/bin/sh
'''exec' "${0%/*}/python" -I "$0" "$@"
' '''
# The Demucs program of Vellumbright's own environment. The line above has the shell start this
# file with the environment's interpreter, isolated from the user's Python settings, wherever
# the folder lies. The model file is checked against the SHA-256 recorded when the installer
# downloaded it, every checkpoint is unpickled as plain weights and Demucs's own model classes
# only, and then Demucs runs with its arguments as given.
import hashlib
import os
import sys

CHECKPOINT_NAME = "@CHECKPOINT_NAME@"
REINSTALL = " Install Demucs again in Settings → Vocal Removal."


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def torch_home():
    # This file is <tools>/demucs/bin/demucs; the model cache is <tools>/torch.
    tools = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(tools, "torch")


def verify(checkpoint):
    try:
        with open(checkpoint + ".sha256", "rb") as record:
            expected = record.read().decode("ascii").strip()
        digest = hashlib.sha256()
        with open(checkpoint, "rb") as model:
            for block in iter(lambda: model.read(1 << 20), b""):
                digest.update(block)
    except (OSError, UnicodeDecodeError):
        fail("The Demucs model file is missing." + REINSTALL)
    if digest.hexdigest() != expected:
        fail("The Demucs model file changed since it was downloaded." + REINSTALL)


def model_classes():
    classes = []
    for module, name in (("demucs.htdemucs", "HTDemucs"), ("demucs.hdemucs", "HDemucs"), ("demucs.demucs", "Demucs")):
        try:
            classes.append(getattr(__import__(module, fromlist=[name]), name))
        except (ImportError, AttributeError):
            pass
    return classes


def guard_loading(torch):
    if not hasattr(torch.serialization, "add_safe_globals"):
        fail("PyTorch 2.4 or newer is needed to load the Demucs model safely.")
    torch.serialization.add_safe_globals(model_classes())
    unpickle = torch.load

    # Demucs and torch.hub ask for a full unpickling, which could run code from the file.
    def load(*args, **kwargs):
        kwargs["weights_only"] = True
        return unpickle(*args, **kwargs)

    torch.load = load
    torch.serialization.load = load


def main():
    home = torch_home()
    verify(os.path.join(home, "hub", "checkpoints", CHECKPOINT_NAME))
    # torch.hub looks for the checked file here before it would download one.
    os.environ["TORCH_HOME"] = home
    import torch

    guard_loading(torch)
    from demucs.separate import main as demucs

    sys.exit(demucs())


main()
