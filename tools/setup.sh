#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: each step checks first and does nothing when its result is present.
#   WM_DEPS  prefix for the cross-built dependencies (default /opt/windlemarsh-deps)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${WM_DEPS:-/opt/windlemarsh-deps}"
say() { printf 'setup: %s\n' "$*"; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo_cmd=(sudo); else
    say "not root and no sudo: run this script as root"; exit 1; fi
fi
as_root() { "${sudo_cmd[@]}" "$@"; }

packages=(g++-mingw-w64-i686-posix wine wine32:i386 xvfb xauth
  libgl1:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386 libxi6:i386
  cmake make python3 googletest libxxhash-dev ca-certificates dpkg-dev
  g++ xxd python3-glad glslang-tools libsamplerate0-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "enabling the i386 architecture (Wine and its GL drivers are 32-bit)"
    as_root dpkg --add-architecture i386
  fi
  say "installing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${packages[@]}"
else
  say "packages present"
fi

# Prints deb822 deb-src stanzas for every enabled Debian binary entry of this
# machine (deb822 .sources files and one-line .list files).
derive_src_entries() {
  python3 - <<'PY'
import glob, re
out = []
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    if path.endswith('windlemarsh-src.sources'):
        continue
    for stanza in re.split(r'\n\s*\n', open(path).read()):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith('#') or not line.strip():
                continue
            if line[0] in ' \t' and key:
                fields[key] += '\n' + line
                continue
            key, _, val = line.partition(':')
            fields[key.strip()] = val.strip()
        if 'deb' not in fields.get('Types', '').split() or fields.get('Enabled', 'yes') == 'no':
            continue
        if 'debian' not in fields.get('URIs', ''):
            continue
        fields['Types'] = 'deb-src'
        out.append('\n'.join(f'{k}: {v}' for k, v in fields.items()))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r'\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)', line)
        if not m or 'debian' not in m.group(2):
            continue
        opts = m.group(1) or ''
        signed = re.search(r'signed-by=(\S+?)\]?(\s|$)', opts)
        stanza = f'Types: deb-src\nURIs: {m.group(2)}\nSuites: {m.group(3)}\nComponents: {m.group(4).strip()}'
        if signed:
            stanza += f'\nSigned-By: {signed.group(1).rstrip("]")}'
        out.append(stanza)
print('\n\n'.join(out))
PY
}

tc="$here/cmake/mingw-i686.cmake"

# libsamplerate has no Windows build in Debian: cross-build it from Debian's source package.
if [ ! -f "$deps/lib/libsamplerate.a" ]; then
  if ! apt-get source --print-uris libsamplerate0 >/dev/null 2>&1 || \
     [ -z "$(apt-get source --print-uris libsamplerate0 2>/dev/null | grep -F .orig.)" ]; then
    say "enabling Debian source entries (deb-src) for apt-get source"
    # The source entries mirror the machine's own binary entries, so the same
    # archives serve both.
    src_list="$(derive_src_entries)"
    if [ -z "$src_list" ]; then
      say "no Debian binary entries found in /etc/apt to derive deb-src entries from"; exit 1
    fi
    printf '%s\n' "$src_list" | as_root tee /etc/apt/sources.list.d/windlemarsh-src.sources >/dev/null
    as_root apt-get update -q
  fi
  work="$(mktemp -d)"
  say "building libsamplerate for i686 Windows in $work"
  (cd "$work" && apt-get source -q libsamplerate0 >/dev/null)
  src="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'libsamplerate*' | head -1)"
  cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF \
    -DLIBSAMPLERATE_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  as_root cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  say "libsamplerate installed into $deps"
else
  say "libsamplerate present in $deps"
fi

# GoogleTest for the Windows target, from Debian's googletest sources.
if [ ! -f "$deps/lib/libgtest.a" ]; then
  work="$(mktemp -d)"
  say "building GoogleTest for i686 Windows in $work"
  cmake -S /usr/src/googletest -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  as_root cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  say "GoogleTest installed into $deps"
else
  say "GoogleTest present in $deps"
fi

# xxHash is header-only for our use; the Windows build includes the Debian header directly.
if [ ! -f /usr/include/xxhash.h ]; then say "xxhash.h missing after install"; exit 1; fi
say "done"
