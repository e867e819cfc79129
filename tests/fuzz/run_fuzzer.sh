#!/usr/bin/env bash
# Runs a harness over its corpus, then on new inputs for a bounded time.
# Usage: run_fuzzer.sh BINARY CORPUS DICT WORKDIR SECONDS [libFuzzer flags...]
# SECONDS 0 replays the corpus only (the regression run CI makes: the same
# inputs every time, so a run fails only on a fault the corpus reaches).
# New inputs land in WORKDIR/corpus (the tree's corpus is read only); a
# crash, sanitizer report or hang (1 s per input) fails the run and leaves
# its input in WORKDIR. Leaks are not looked for: the stack set up once per
# process lives in module heaps that LeakSanitizer does not see into.
set -euo pipefail
bin="$1" corpus="$2" dict="$3" work="$4" secs="$5"
shift 5
mkdir -p "$work/corpus"
bin="$(realpath "$bin")" corpus="$(realpath "$corpus")" work="$(realpath "$work")"
[ -f "$dict" ] && dict="$(realpath "$dict")"
dict_flag=()
[ -f "$dict" ] && dict_flag=(-dict="$dict")
cd "$work"
bound=(-max_total_time="$secs")
[ "$secs" = 0 ] && bound=(-runs=0)
exec "$bin" "${bound[@]}" -timeout=1 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$work/" "${dict_flag[@]}" "$@" "$work/corpus" "$corpus"
