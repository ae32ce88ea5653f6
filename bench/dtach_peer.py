"""What the holder benchmarks need of their peer, dtach."""

import os
import shutil
import subprocess


def need_dtach():
    """Installs dtach (Debian package) when it is missing and this runs as root."""
    if shutil.which("dtach"):
        return
    if os.geteuid() != 0:
        raise SystemExit("dtach is not installed (apt-get install dtach)")
    subprocess.run(["apt-get", "install", "-y", "-qq", "dtach"], check=True, timeout=600,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
