#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: Debian
# packages with apt-get, Python packages into the project's virtual
# environment (never into the system interpreter, which Debian marks as
# externally managed). When everything is present it installs nothing.
#
#   PYTHON  interpreter the environment is made from (default: python3)
#   VENV    where the environment lives (default: build/venv)
#   EXTRAS  further pip requirements to install into it (optional)
set -euo pipefail

python=${PYTHON:-python3}
venv=${VENV:-build/venv}
read -r -a extras <<<"${EXTRAS:-}"

debian_packages=(g++ cmake ninja-build pkg-config python3-dev python3-venv
  libtbb-dev libssl-dev libicu-dev libabsl-dev libgtest-dev)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

base=$(command -v "$python" || true)
if [ -z "$base" ]; then
  echo "no Python interpreter '$python' on PATH (set PYTHON=...)" >&2
  exit 1
fi
# The interpreter behind a pyenv shim or a symlink, so that the same
# interpreter reached another way does not count as a change.
base=$("$base" -c 'import sys; print(sys.executable)')
"$base" - <<'PY' || { echo "$base: quorvex needs Python 3.11 or newer" >&2; exit 1; }
import sys
sys.exit(sys.version_info < (3, 11))
PY

# A venv made from another interpreter (PYTHON changed) is made anew.
if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.base-python" 2>/dev/null)" != "$base" ]; then
  echo "remaking $venv for $base"
  rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
  echo "making the virtual environment $venv from $base"
  "$base" -m venv "$venv"
  echo "$base" >"$venv/.base-python"
fi
vpy="$venv/bin/python"

pip_missing=()
python_modules=(scikit_build_core pytest hypothesis)
python_packages=(scikit-build-core pytest hypothesis)
for i in "${!python_modules[@]}"; do
  "$vpy" -c "import ${python_modules[$i]}" 2>/dev/null || pip_missing+=("${python_packages[$i]}")
done
# scikit-build-core needs CMake 3.26 or newer; Debian 12 ships 3.25. The
# CMake that counts is the first on PATH with the venv's bin/ in front.
cmake_ok=$(PATH="$venv/bin:$PATH" "$vpy" - <<'PY'
import re, shutil, subprocess
exe = shutil.which("cmake")
if not exe:
    print(0)
else:
    out = subprocess.run([exe, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"(\d+)\.(\d+)", out)
    print(int(bool(m) and (int(m[1]), int(m[2])) >= (3, 26)))
PY
)
[ "$cmake_ok" = 1 ] || pip_missing+=("cmake>=3.26")
for req in "${extras[@]}"; do
  name=${req%%[<>=!~\[]*}
  "$vpy" -m pip show -q "$name" >/dev/null 2>&1 || pip_missing+=("$req")
done
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "installing Python packages into $venv: ${pip_missing[*]}"
  "$vpy" -m pip install -q --disable-pip-version-check "${pip_missing[@]}"
fi
