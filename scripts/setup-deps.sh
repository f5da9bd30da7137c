#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds with. Idempotent: apt runs
# only when something is missing.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config ccache clang libclang-rt-14-dev lld attr
  libicu-dev zlib1g-dev libsqlite3-dev libzstd-dev libgumbo-dev
  libboost-dev libboost-filesystem-dev libboost-regex-dev libboost-iostreams-dev libboost-thread-dev
  libgmime-3.0-dev libglib2.0-dev libcurl4-openssl-dev libxml2-dev libxslt1-dev
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev
  # Independent readers and parsers used as test oracles.
  python3 python3-vobject python3-icalendar python3-recurring-ical-events python3-dateutil libical-dev
  pst-utils pff-tools python3-pypff
  # Reads the guides the build prints (their test), and the fonts they are printed with.
  poppler-utils fonts-dejavu-core
  # The volumes users export to, made and mounted by the tests (exFAT, FAT32 through the
  # kernel or FUSE, NTFS), and what the hostile-output script watches a run with.
  exfatprogs exfat-fuse dosfstools fusefat ntfs-3g fuse3 inotify-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
