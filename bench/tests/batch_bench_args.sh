#!/usr/bin/env bash
# batch-bench's command line: usage errors exit 2, "--" ends the options.
#   batch_bench_args.sh PATH-TO-batch-bench
set -u
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/--folder" "$dir/a=b"
failed=0
expect() {
  local want=$1; shift
  "$bench" "$@" >"$dir/log" 2>&1
  local got=$?
  if [[ $got != "$want" ]]; then
    echo "expected exit $want, got $got: batch-bench $*"
    sed 's/^/    /' "$dir/log"
    failed=1
  fi
}
cd "$dir"
expect 2 photo --out out missing-folder
expect 2 photo --out out -- missing-folder
expect 2 photo --out out --folder
expect 0 photo --out out -- --folder a=b
for jobs in 0 -1 +3 " 3" "3 " 3x 1e2 99999999999 ""; do
  expect 2 photo --jobs "$jobs" --out out -- --folder
done
expect 0 photo --jobs 3 --out out -- --folder
# More than the machine runs at once is lowered, and said so.
expect 0 photo --jobs 4096 --out out -- --folder
grep -q "^batch-bench: --jobs 4096 is lowered to [0-9]*, twice this machine's processors$" "$dir/log" ||
  { echo "no line about lowering --jobs 4096"; sed 's/^/    /' "$dir/log"; failed=1; }

# An input given by name and not taken is told with the reason; when none is taken, the run is
# refused. A folder's other files stay quiet.
said() {  # said LINE...: each LINE is a whole line of the last run's output
  for line in "$@"; do
    grep -qxF -- "$line" "$dir/log" || { echo "missing line: $line"; sed 's/^/    /' "$dir/log"; failed=1; }
  done
}
mkdir shoot
echo x >notes.txt; echo x >p.avif; echo x >shoot/notes.txt; echo x >t.webp; echo x >t.bmp; mkfifo pipe.jpg
expect 2 photo --out out notes.txt pipe.jpg p.avif
said "Not taken: notes.txt (not a type of file this vertical reads)." "Not taken: pipe.jpg (not a regular file)." \
  "Not taken: p.avif (not a type of file this vertical reads)."
expect 2 texture --out out t.webp t.bmp
said "Not taken: t.webp (not a type of file this vertical reads)." \
  "Not taken: t.bmp (not a type of file this vertical reads)."
echo x >room.jpg
expect 0 photo --plan --out out notes.txt room.jpg shoot
said "Not taken: notes.txt (not a type of file this vertical reads)."
grep -q "shoot/notes.txt" "$dir/log" && { echo "a folder's file was told"; failed=1; }
exit $failed
