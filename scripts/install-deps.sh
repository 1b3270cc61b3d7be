#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet. When
# everything is present it installs nothing and returns at once.
set -euo pipefail

debian_packages=(g++ python3-dev libtbb-dev libssl-dev libicu-dev libabsl-dev libgtest-dev ninja-build pkg-config)
python_modules=(scikit_build_core pytest hypothesis)
python_packages=(scikit-build-core pytest hypothesis)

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

python=${PYTHON:-python3}
pip_missing=()
for i in "${!python_modules[@]}"; do
  "$python" -c "import ${python_modules[$i]}" 2>/dev/null || pip_missing+=("${python_packages[$i]}")
done
# scikit-build-core needs CMake 3.26 or newer; Debian 12 ships 3.25.
cmake_ok=$("$python" - <<'PY'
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
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "installing Python packages: ${pip_missing[*]}"
  "$python" -m pip install -q "${pip_missing[@]}"
fi
