#!/usr/bin/env bash
# Installs the amd64 Debian package with the real dpkg inside a private mount
# namespace and checks what it put where: scripts/package-test.sh [file.deb]
# /etc, /usr/local, /usr/share, /usr/lib/systemd/system, /var/lib/dpkg, /var/log
# and /var/cache/man (which man-db's trigger updates for the manual page)
# are overlays whose upper layers live in a temp dir, so the machine's
# package database and files stay untouched. Without a .deb argument the
# release preset's package is built first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  # Under CI a test that cannot run fails the run.
  if [ -n "${CI:-}" ]; then
    echo "package-test: FAILED: needs root for a mount namespace with overlays" >&2
    exit 1
  fi
  echo "package-test: skipped: needs root for a mount namespace with overlays"
  exit 0
fi

deb="${1:-}"
if [ -z "$deb" ]; then
  cmake --preset release >/dev/null
  rm -f build-release/yorv-connect_*.deb
  cmake --build --preset release --target package >/dev/null
  deb="$(ls build-release/yorv-connect_*_amd64.deb)"
fi
deb="$(readlink -f "$deb")"
version="v$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
echo "package-test: $deb ($version, $arch)"

# Debian's own checks: no errors. Its warnings stay visible; those about
# /usr/local are expected (README, "Release builds").
if command -v lintian >/dev/null; then
  report="$(lintian --allow-root --fail-on none "$deb" 2>&1 || true)"
  [ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/  lintian: /'
  if printf '%s\n' "$report" | grep -q '^E: '; then
    echo "package-test: FAILED: lintian reports errors" >&2
    exit 1
  fi
elif [ -n "${CI:-}" ]; then
  echo "package-test: FAILED: lintian is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
else
  echo "package-test: lintian is not installed: not checked"
fi

host_had_program=0
[ -e /usr/local/bin/yorv-connect ] && host_had_program=1

root="$(mktemp -d /tmp/yorv-pkg-XXXXXX)"
trap 'rm -rf "$root"' EXIT
chmod 0755 "$root"
# /usr/local starts as a fresh device's: an empty bin among other dirs.
mkdir -p "$root/local-lower/bin" "$root/local-lower/lib"
overlays=(/etc /usr/local /usr/share /usr/lib/systemd/system /var/lib/dpkg /var/log /var/cache/man)
mounts=""
for d in "${overlays[@]}"; do
  n="${d//\//_}"
  lower="$d"
  [ "$d" = /usr/local ] && lower="$root/local-lower"
  mkdir -p "$root/$n-upper" "$root/$n-work"
  # The merged root takes the upper layer's owner and mode: keep the lower's
  # (/var/cache/man belongs to the man user, who writes there).
  chown --reference="$lower" "$root/$n-upper"
  chmod --reference="$lower" "$root/$n-upper"
  mounts+="mount -t overlay overlay -o lowerdir=$lower,upperdir=$root/$n-upper,workdir=$root/$n-work $d"$'\n'
done

# Inside: install, check, remove. Every check names itself on failure.
inside='
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
dpkg -i "$DEB" || fail "dpkg -i"
status="$(dpkg-query -W -f="\${Status} \${Version}" yorv-connect)"
[ "$status" = "install ok installed ${VERSION#v}" ] || fail "dpkg status: $status"

[ "$(command -v yorv-connect)" = /usr/local/bin/yorv-connect ] || fail "yorv-connect is not found at /usr/local/bin"
[ "$(stat -c %a /usr/local/bin/yorv-connect)" = 755 ] || fail "program mode"
out="$(cd / && yorv-connect version)" || fail "yorv-connect version exited $?"
printf "%s\n" "$out"
[ "$out" = "yorv-connect Version: $VERSION
Architecture: linux/$ARCH" ] || fail "version output"

bash_c=/usr/share/bash-completion/completions/yorv-connect
zsh_c=/usr/share/zsh/vendor-completions/_yorv-connect
fish_c=/usr/share/fish/vendor_completions.d/yorv-connect.fish
bash -c "source $bash_c && complete -p yorv-connect" >/dev/null || fail "bash completion does not register"
head -n1 "$zsh_c" | grep -q "^#compdef yorv-connect" || fail "zsh completion header"
grep -q "^complete -c yorv-connect " "$fish_c" || fail "fish completion"
[ ! -e /etc/vantrel-yorv-connect.json ] || [ -n "$HOST_HAS_CONFIG" ] || fail "the package wrote a configuration"

man_page=/usr/share/man/man1/yorv-connect.1.gz
[ -f "$man_page" ] || fail "no manual page at $man_page"
warnings="$(MANWIDTH=80 man --warnings yorv-connect 2>&1 >/dev/null)" || fail "man yorv-connect exited $?"
[ -z "$warnings" ] || fail "man yorv-connect warns: $warnings"
MANWIDTH=80 man yorv-connect 2>/dev/null | grep -q "yorv-connect update \[--version string\]" ||
  fail "man yorv-connect does not show the page"

# The packaged drop-in is byte for byte what `install` writes (systemctl is
# a stand-in here: the systemd of the machine must not be asked anything).
drop_in=/lib/systemd/system/yorv-connect.service.d/hardening.conf
[ "$(stat -c %a "$drop_in")" = 644 ] || fail "drop-in mode"
stubs="$(mktemp -d)"
printf "#!/bin/sh\nexit 0\n" >"$stubs/systemctl"
chmod 0755 "$stubs/systemctl"
PATH="$stubs:$PATH" yorv-connect install >/dev/null || fail "yorv-connect install"
cmp "$drop_in" /etc/systemd/system/yorv-connect.service.d/hardening.conf || fail "packaged drop-in differs from the installed one"
PATH="$stubs:$PATH" yorv-connect uninstall >/dev/null || fail "yorv-connect uninstall"
rm -r "$stubs"

dpkg -r yorv-connect >/dev/null || fail "dpkg -r"
for f in /usr/local/bin/yorv-connect "$bash_c" "$zsh_c" "$fish_c" "$man_page" "$drop_in" "${drop_in%/*}"; do
  [ ! -e "$f" ] || fail "$f left after removal"
done
[ -d /usr/local/bin ] || fail "removing the package removed /usr/local/bin"
echo "package-test: installed, ran and removed inside the namespace"
'
host_has_config=""
[ -e /etc/vantrel-yorv-connect.json ] && host_has_config=1
DEB="$deb" VERSION="$version" ARCH="$arch" HOST_HAS_CONFIG="$host_has_config" INSIDE="$inside" \
  unshare -m --propagation private -- /bin/sh -c "set -e
$mounts
exec bash -c \"\$INSIDE\""

# The machine itself must not have seen any of it.
if dpkg-query -W yorv-connect >/dev/null 2>&1; then
  echo "package-test: FAILED: the package is in the machine's dpkg database" >&2
  exit 1
fi
if [ "$host_had_program" -eq 0 ] && [ -e /usr/local/bin/yorv-connect ]; then
  echo "package-test: FAILED: /usr/local/bin/yorv-connect appeared on the machine" >&2
  exit 1
fi
if [ -e /lib/systemd/system/yorv-connect.service.d ]; then
  echo "package-test: FAILED: /lib/systemd/system/yorv-connect.service.d appeared on the machine" >&2
  exit 1
fi
echo "package-test: passed"
