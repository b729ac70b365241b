#!/usr/bin/env bash
# Builds the Debian package of both programs in its own Release build
# (build/deb) and puts it into out/, then checks its control data and its
# contents. The dependencies come from the shared libraries the programs
# link (dpkg-shlibdeps), so `apt install ./out/velmora_*.deb` pulls them.
#
#   scripts/make-deb.sh            build and check the package
#   scripts/make-deb.sh --chroot   also install it with apt in a fresh
#                                  Debian 12 chroot (debootstrap, as root;
#                                  downloads a minimal system) and run it there
set -euo pipefail
cd "$(dirname "$0")/.."

chroot_check=no
case "${1:-}" in
  "") ;;
  --chroot) chroot_check=yes ;;
  *) echo "usage: scripts/make-deb.sh [--chroot]" >&2; exit 1 ;;
esac

scripts/install-deps.sh
dir=build/deb
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_GUI=ON -DVELMORA_GZIP_MAN_PAGES=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/velmora_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/velmora_*.deb)
[ -f "${debs[0]}" ] || { echo "CPack made no package" >&2; exit 1; }
mkdir -p out
deb="out/$(basename "${debs[0]}")"
mv "${debs[0]}" "$deb"

fail() { echo "make-deb: $*" >&2; exit 1; }

# Control data.
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velmora ] || fail "wrong package name"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
depends=$(field Depends)
# The package names alone, one a line.
depend_names=$(tr ',|' '\n\n' <<<"$depends" | awk 'NF {print $1}')
# Libraries every build links; the further formats' libraries join the list
# as their readers come to use them (the linker drops unused ones).
for lib in libc6 libstdc++6 libjpeg62-turbo libpng16-16 zlib1g libqt6widgets6; do
  grep -qxF "$lib" <<<"$depend_names" || fail "Depends lacks $lib: $depends"
done
# Only run-time libraries, as dpkg-shlibdeps names them: nothing of the
# build (compilers, -dev packages) leaks in.
if grep -qE -- '-dev$' <<<"$depend_names"; then fail "Depends names a -dev package: $depends"; fi
dpkg -I "$deb" control >/dev/null || fail "dpkg -I cannot read the control file"

# Contents.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/velmora ./usr/bin/velmora-cli ./usr/libexec/velmora/velmora-decode ./usr/share/applications/velmora.desktop \
         ./usr/share/metainfo/org.velmora.velmora.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/velmora.svg ./usr/share/icons/hicolor/48x48/apps/velmora.png \
         ./usr/share/man/man1/velmora.1.gz ./usr/share/man/man1/velmora-cli.1.gz \
         ./usr/share/velmora/Languages/Lug.idx ./usr/share/velmora/help/English.html \
         ./usr/share/bash-completion/completions/velmora-cli ./usr/share/zsh/vendor-completions/_velmora-cli; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
echo "Checked $deb: control data, dependencies and contents"

[ "$chroot_check" = yes ] || exit 0

# A fresh Debian 12 with nothing but the minimal base, then apt as a user
# would run it. The chroot is removed afterwards.
[ "$(id -u)" -eq 0 ] || fail "--chroot needs root"
if ! command -v debootstrap >/dev/null; then
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null || fail "--chroot needs debootstrap"
fi
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
root=$(mktemp -d /var/tmp/velmora-chroot.XXXXXX)
cleanup() {
  for m in proc dev; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" >/dev/null
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp "$deb" "$root/tmp/"
cp examples/harbour.jpg examples/scan.bmp "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -qq
in_root apt-get install -y -qq "/tmp/$(basename "$deb")" >/dev/null
in_root velmora-cli --version
in_root velmora --version
in_root velmora-cli /tmp/harbour.jpg /tmp/scan.bmp -o /tmp/out.pdf
in_root sh -c 'head -c 8 /tmp/out.pdf | grep -q "^%PDF-1.4"' || fail "no PDF written in the chroot"
# The window itself, drawn off screen with its installed language files.
in_root env QT_QPA_PLATFORM=offscreen VELMORA_SCREENSHOT=/tmp/window.png HOME=/root velmora /tmp/harbour.jpg \
  2>/dev/null || fail "the window did not start in the chroot"
[ -s "$root/tmp/window.png" ] || fail "the window drew nothing in the chroot"
echo "Installed $deb with apt in a fresh Debian 12 chroot; both programs run there"
