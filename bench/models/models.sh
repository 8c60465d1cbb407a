# shellcheck shell=bash
# The models the benches of the catalogue's recommended models run, sourced by bench/models/run.sh
# and bench/memory/run.sh: their released geometry with random weights in the catalogue's weight
# types, and Whisper tiny for scale.
# shellcheck disable=SC2034
# name|catalogue weight type|file|streams|writer command (FILE is replaced by the path). Random
# decoders would run to their token budget, which a dictation reports as a failure, so the
# writers that can end a transcript do so after about 40 tokens. The streaming model's features are
# not normalised over the whole recording (as in models trained to stream) and its blank is weak
# enough that its stream hears words: a stream that hears none leaves the dictation to a whole
# batch run, which a user of the released model does not wait for. Whisper Medium's random decoder
# repeats itself over the demo speech, and a repetitive text is decoded again at each higher
# temperature (up to six decodes a window), so its writer gives it a varied text.
models=(
  "Whisper tiny (for scale)|F16|whisper-tiny-f16.gguf|no|tools/whisper/make_whisper_model.py --geometry tiny --vocab 51865 --wtype f16 --format gguf --seed 4 --eot-after 40 --out FILE"
  "Canary 180M Flash|Q8_0|canary-180m-q8_0.gguf|no|tools/canary/make_canary_fixtures.py --real-model FILE --type q8_0 --eos-after 40"
  "Nemotron 3.5 Streaming 0.6B|Q8_0 (encoder)|parakeet-600m-rnnt-stream-q8_0.gguf|yes|tools/parakeet/make_parakeet_fixtures.py --geometry 600m --head rnnt --cache-aware --normalize none --blank-bias 6 --wtype q8_0 --model-out FILE"
  "Parakeet Unified EN 0.6B|Q8_0 (encoder)|parakeet-600m-tdt-q8_0.gguf|yes|tools/parakeet/make_parakeet_fixtures.py --geometry 600m --head tdt --cache-aware --wtype q8_0 --model-out FILE"
  "Whisper Medium|Q8_0|whisper-medium-varied-q8_0.gguf|no|tools/whisper/make_whisper_model.py --geometry medium --vocab 51865 --wtype q8_0 --format gguf --seed 4 --eot-after 40 --varied-text --out FILE"
  "Cohere Transcribe (48 enc. blocks)|Q5_K enc. (random), Q8_0 dec.|cohere-48enc-q5_k.gguf|no|tools/cohere/make_cohere_fixtures.py --geometry real --type q5_k --encoder-layers 48 --eos-after 40 --model-out FILE"
)

# Whether the model file $1 is among those named after it (--only): by its file name or by its
# family, the name before its first dash. Every model is when none is named.
wanted() {
  local file=$1 o
  shift
  [ $# -gt 0 ] || return 0
  for o in "$@"; do
    if [ "$file" = "$o" ] || [ "${file%%-*}" = "$o" ]; then return 0; fi
  done
  return 1
}

# Writes the model file $2 with Python $1 and the writer command $3 unless it is there already; a
# writer that fails leaves no file behind under the model's name.
write_model() {
  [ -s "$2" ] && return 0
  # shellcheck disable=SC2086
  "$1" ${3//FILE/$2.part} >/dev/null && mv "$2.part" "$2"
}
