#!/bin/sh
# A stand-in for ncx that answers the campaign with crafted runs, so that
# the campaign's own checks can be shown to catch what they must.
# Called as: fake_ncx.sh -q -c SCRIPT; FAKE_NCX picks the fault.
script="$3"
good="verify-journal a0: blocks 4, intact 4, in flight old 0, in flight new 0, lost 0, corrupt 0, unreadable 0"
lost="verify-journal a0: blocks 4, intact 3, in flight old 0, in flight new 0, lost 1, corrupt 0, unreadable 0"
has() { case "$script" in *"$1"*) return 0 ;; esac; return 1; }
case "$FAKE_NCX" in
error_before_cut)
    # A workload fails, then the cut comes in the unload.
    if has "verify-journal"; then echo "$good"; fi
    if has "nand cut"; then
        echo "error: io a0: write at 0: -5 (Input/output error)" >&2
        echo "power lost: card 0 now: 0 operations torn, 0 operations never started"
        exit 3
    fi
    exit 0 ;;
lost_before_new_image)
    # What a cut on a kept image leaves is lost; a cut on a new image loses
    # nothing: only a check of the first image before it is dropped sees it.
    if has "nand cut"; then
        if has "verify-journal"; then echo "$good"; fi
        if ! has "ftl format"; then : > cut-marker; fi
        echo "power lost: card 0 now: 0 operations torn, 0 operations never started"
        exit 3
    fi
    if [ -e cut-marker ]; then echo "$lost"; exit 1; fi
    echo "$good"
    exit 0 ;;
early_cut_in_check)
    # A cut armed before the load comes during the check: no counts, the
    # cut's status. The next run checks again.
    case "$script" in
    "nand cut"*)
        echo "power lost: card 0 at the erase of die 1 block 2: 1 operation torn"
        exit 3 ;;
    esac
    if has "verify-journal"; then echo "$good"; fi
    if has "nand cut"; then
        echo "power lost: card 0 now: 0 operations torn, 0 operations never started"
        exit 3
    fi
    exit 0 ;;
early_check_silent)
    # The cut armed before the load never comes and the check prints no
    # counts: that is no cut before the check, and fails the cycle.
    if has "ftl format"; then exit 0; fi
    exit 0 ;;
kill_units)
    # A run that writes its journal until it is killed: a new image's kill
    # comes after journal records, a kept image's after milliseconds.
    if has "verify-journal"; then echo "$good"; fi
    has "io a0" || exit 0
    j=${script##*journal=}; j=${j%%;*}
    while :; do head -c 3200 /dev/zero >> "$j"; sleep 0.05; done ;;
linger)
    # A run that goes on after its campaign has been ended by hand: it says
    # it has started, then waits until it is let go.
    : > ../started
    while [ ! -e ../release ]; do sleep 0.05; done
    exit 0 ;;
esac
echo "fake_ncx.sh: FAKE_NCX not set" >&2
exit 2
