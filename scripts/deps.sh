#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks; does nothing when all are there.
set -euo pipefail
# nbdkit, its plugin header, the NBD clients (qemu-io among them) and fio: the
# nbdkit plugin, its test and bench/fullstack.
# clang and its libFuzzer runtime: the fuzzing harnesses (the `fuzz` preset).
pkgs=(cmake ninja-build g++ make lld python3 libgtest-dev libgmock-dev libbenchmark-dev
      nbdkit nbdkit-plugin-dev libnbd-bin qemu-utils fio clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
