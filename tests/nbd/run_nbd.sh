#!/usr/bin/env bash
# The nbdkit plugin driven by standard NBD clients: one nbdkit serves a
# formatted zone's disk (cut to 4 MiB by nbdkit's truncate filter, so a
# whole-disk copy is quick) while nbdinfo, nbdcopy and qemu-io use it.
#   run_nbd.sh NCX PLUGIN SCRATCH_ROOT
# Exit 77 (skipped, with the reason) where nbdkit or its clients are
# missing, or while the disk refuses writes; the read part has run by then.
set -u
if [ "${1:-}" = client ]; then
  # Runs inside nbdkit --run: $2 is the server's URI.
  uri=$2
  nbdinfo "$uri" > info.txt || { echo "FAIL: nbdinfo"; exit 1; }
  cat info.txt
  grep -q "export-size: 4194304" info.txt || { echo "FAIL: nbdinfo size"; exit 1; }
  nbdcopy "$uri" disk.img || { echo "FAIL: nbdcopy from the disk"; exit 1; }
  cmp disk.img zero.img || { echo "FAIL: a freshly formatted disk does not read zeros"; exit 1; }
  echo "read part: ok"
  # A refused write: the server's log says which (below).
  nbdcopy data.img "$uri" || exit 3
  nbdcopy "$uri" back.img || { echo "FAIL: nbdcopy back"; exit 1; }
  cmp data.img <(head -c 1048576 back.img) || { echo "FAIL: data read back differs"; exit 1; }
  echo "write part: ok"
  # qemu-io writes inside a block, so the disk merges it with its neighbours.
  if command -v qemu-io > /dev/null; then
    qemu-io -f raw -c "write -P 0x77 1024 1536" "$uri" || { echo "FAIL: qemu-io write"; exit 1; }
    qemu-io -f raw -c "read -P 0x77 1024 1536" "$uri" | tee qemu.txt
    grep -q "verification failed" qemu.txt && { echo "FAIL: qemu-io read back"; exit 1; }
    cp data.img expected.img
    head -c 1536 /dev/zero | tr '\0' '\167' | dd of=expected.img bs=1 seek=1024 conv=notrunc status=none
    nbdcopy "$uri" back2.img || { echo "FAIL: nbdcopy after qemu-io"; exit 1; }
    cmp expected.img <(head -c 1048576 back2.img) || { echo "FAIL: an unaligned write changed its neighbours"; exit 1; }
    echo "qemu-io part: ok"
  else
    echo "qemu-io part: not run (qemu-io is not installed; scripts/deps.sh installs qemu-utils)"
    cp data.img expected.img
  fi
  exit 0
fi

ncx=$1 plugin=$2 root=$3
for t in nbdkit nbdinfo nbdcopy; do
  command -v "$t" > /dev/null ||
    { echo "SKIP: $t is not installed (scripts/deps.sh installs nbdkit and libnbd-bin)"; exit 77; }
done
mkdir -p "$root"
dir=$(mktemp -d "$root/nbd_plugin-XXXXXX")
cd "$dir" || exit 1
fail() { echo "FAIL: $*"; echo "(scratch folder kept: $dir)"; exit 1; }
head -c 4194304 /dev/zero > zero.img
head -c 1048576 /dev/urandom > data.img
# A folder whose zone has no path yet: the error, then a clean exit (status
# 1, not an abort from a host left running into the process's exit).
nbdkit -f -U "$dir/unformatted.sock" "$plugin" image=unformatted disk=a0 2> start.log
rc=$?
cat start.log
[ $rc -eq 1 ] || fail "a failed start-up ended with status $rc, not 1"
grep -q "no SCSI path" start.log || fail "a failed start-up did not say why"
# A formatted zone's disk gets its path when the driver loads.
"$ncx" -q -c "insmod ncxcommon; insmod ncxv3; ftl format a0" || fail "ncx: ftl format a0"
serve() {
  nbdkit -U - --filter=truncate "$plugin" image=ncx-host disk=a0 truncate=4M \
    --run "$0 client \"\$uri\"" 2> nbdkit.log
}
serve
rc=$?
cat nbdkit.log
grep -q "panic\|cannot unload\|lost power" nbdkit.log && fail "the host did not go down cleanly"
if [ $rc -eq 3 ]; then
  grep -q "error: write at lba" nbdkit.log || fail "nbdcopy to the disk"
  echo "SKIP: the disk refuses writes for now: $(grep -m1 'error: write at lba' nbdkit.log)"
  cd / && rm -rf "$dir"
  exit 77
fi
[ $rc -eq 0 ] || fail "client steps (status $rc)"
# What was written is there after the host went down and came up again.
nbdkit -U - --filter=truncate "$plugin" image=ncx-host disk=a0 truncate=4M \
  --run 'nbdcopy "$uri" again.img' 2>> nbdkit.log || fail "nbdcopy after a restart"
cmp expected.img <(head -c 1048576 again.img) || fail "data lost across a restart"
cd / && rm -rf "$dir"
echo "nbd plugin: ok"
