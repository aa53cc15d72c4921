#!/usr/bin/env bash
# music-cue-bench --master on a small corpus: the program renders each recording, ffmpeg reads its
# regions, the readings line up with the bench's own (a region read at the wrong time would not),
# and nothing is left in the temporary folder.
#   music_cue_bench_master.sh PATH-TO-music-cue-bench
set -u
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "$*"; sed 's/^/    /' "$dir/out" "$dir/err" | head -40; failed=1; }

mkdir -p "$dir/music/chords" "$dir/music/pad" "$dir/speech/en" "$dir/speech/fr" "$dir/tmp"
sox -R -n -r 22050 "$dir/music/chords/a.wav" synth 20 pluck C4 pluck E4 pluck G4 remix - tremolo 2 60
sox -R -n -r 22050 "$dir/music/pad/b.wav" synth 20 sine 220 sine 330 remix -
cp /usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-08[789]0.wav "$dir/speech/en/"
espeak-ng -v fr -w "$dir/speech/fr/1.wav" "Bonjour à tous, bienvenue dans notre émission de cette semaine."
espeak-ng -v fr -w "$dir/speech/fr/2.wav" "Aujourd'hui nous recevons une invitée qui vient de loin."

TMPDIR="$dir/tmp" timeout 300 "$bench" --music "$dir/music" --speech "$dir/speech" --shows 2 --talks 2 --master 2 \
  --jobs 2 >"$dir/out" 2>"$dir/err"
got=$?
[[ $got == 0 ]] || fail "expected exit 0, got $got"
for kind in shows interviews; do
  line=$(grep -E "^$kind +2 rendered:" "$dir/out")
  [[ -n $line ]] || { fail "no line of the 2 $kind rendered"; continue; }
  gap=$(sed -E 's/.*largest difference ([0-9.]+) LU.*/\1/' <<<"$line")
  awk -v g="$gap" 'BEGIN { exit !(g + 0 <= 3) }' || fail "$kind: the master's readings stand $gap LU off the bench's"
done
[[ -z $(find "$dir/tmp" -mindepth 1 | head -1) ]] || fail "files left in the temporary folder: $(find "$dir/tmp" -mindepth 1 | head -3)"
exit $failed
