#!/bin/bash
# A disk whose speed does not swing, for timing cold reads: ext4 on a loop device over a file in
# /dev/shm, its reads held to a rate and a number of requests a second by a blkio (cgroup v1)
# throttle. The host's own disk (a virtual one, often) may read the same file at 0.05 s one run
# and 0.23 s the next; this one costs the same each time, and what it charges is what a disk
# charges: bytes and requests. As root.
#
#   bench/model_disk.sh up [SIZE]   make it (default 7G) at /mnt/model-disk
#   bench/model_disk.sh run CMD...  run CMD with its reads throttled (the bench inside it)
#   bench/model_disk.sh down        remove it
#
# MODEL_BPS (default 200 MiB/s), MODEL_IOPS (2000) and MODEL_READ_AHEAD_KB (128, a common
# default; the host here reads ahead 8192) shape it.
set -euo pipefail
MOUNT=/mnt/model-disk
BACKING=/dev/shm/model-disk.img
GROUP=/sys/fs/cgroup/blkio/model-disk
BPS=${MODEL_BPS:-209715200}
IOPS=${MODEL_IOPS:-2000}
READ_AHEAD=${MODEL_READ_AHEAD_KB:-128}

device() { losetup -j "$BACKING" | cut -d: -f1 | head -1; }

case "${1:-}" in
up)
    [ -d /sys/fs/cgroup/blkio ] || { echo "no blkio cgroup (v1) here" >&2; exit 1; }
    # Allocated whole: writes onto holes of a tmpfs file cost far more than onto its pages.
    fallocate -l "${2:-7G}" "$BACKING"
    dev=$(losetup -f --show "$BACKING")
    mkfs.ext4 -q -F "$dev"
    mkdir -p "$MOUNT"
    mount "$dev" "$MOUNT"
    name=$(basename "$dev")
    echo "$READ_AHEAD" > "/sys/block/$name/queue/read_ahead_kb"
    mkdir -p "$GROUP"
    echo "$(cat "/sys/block/$name/dev") $BPS" > "$GROUP/blkio.throttle.read_bps_device"
    echo "$(cat "/sys/block/$name/dev") $IOPS" > "$GROUP/blkio.throttle.read_iops_device"
    echo "$MOUNT on $dev: $BPS bytes/s, $IOPS reads/s, read-ahead $READ_AHEAD KiB"
    ;;
run)
    shift
    echo $$ > "$GROUP/cgroup.procs"
    exec "$@"
    ;;
down)
    umount "$MOUNT" 2>/dev/null || true
    dev=$(device)
    [ -n "$dev" ] && losetup -d "$dev"
    rm -f "$BACKING"
    rmdir "$GROUP" 2>/dev/null || true
    ;;
*)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
