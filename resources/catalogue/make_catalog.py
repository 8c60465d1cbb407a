#!/usr/bin/env python3
"""Writes catalog.json, the list of downloadable GGUF speech models compiled into Pravik.

Revisions and SHA-256 values that are not known here are written as null: the program then pins
the download to "main" and verifies it against the content hash the hub reports for the file
(each such file carries "hash_source": "hub"). Sizes are estimates from the parameter count and
serve the model list only; downloads take the real size from the server.
"""
import json
import pathlib

WHISPER = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt "
           "la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc "
           "ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su").split()
E25 = "bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk".split()
C14 = "en fr de it es pt el nl pl zh ja ko vi ar".split()
NEMO28 = E25 + ["zh", "ja", "ko"]
VOXTRAL = "en es fr pt hi de nl it ar ru zh ja ko".split()
QWEN30 = ("zh en yue ar de fr es pt id it ko ru th vi ja tr hi ms nl sv da fi pl cs fil fa el hu mk ro").split()
FUNASR31 = QWEN30 + ["uk"]

SIX = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16", "F32"]
THREE = ["Q8_0", "F16", "F32"]
BIG = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "BF16", "F16"]
BYTES_PER_WEIGHT = {"Q4_K_M": 0.60, "Q5_K_M": 0.69, "Q6_K": 0.82, "Q8_0": 1.0625, "BF16": 2.0, "F16": 2.0, "F32": 4.0}

# slug, name, architecture, languages, (streaming, translate, lang_detect), speed, accuracy,
# parameters in millions, quant set, default quant, recommended, rank, description
M = [
    ("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "parakeet", ["en"], (1, 0, 0), 79, 90, 600, SIX, "Q8_0", True, 1,
     "English, streaming and batch in one model. Fast and very accurate."),
    ("nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming 0.6B", "parakeet", NEMO28, (1, 0, 1), 84, 82, 600, SIX, "Q8_0", True, 2,
     "Streaming multilingual recognition with language detection."),
    ("canary-180m-flash", "Canary 180M Flash", "canary", ["en", "de", "es", "fr"], (0, 1, 0), 98, 88, 180, THREE, "Q8_0", True, 3,
     "Very fast. English, German, Spanish, French. Translates."),
    ("cohere-transcribe-03-2026", "Cohere Transcribe", "cohere_asr", C14, (0, 0, 0), 63, 92, 2000, BIG, "Q5_K_M", True, 4,
     "Large and very accurate in 14 languages."),
    ("whisper-medium", "Whisper Medium", "whisper", WHISPER, (0, 1, 1), 42, 84, 769, SIX, "Q8_0", True, 5,
     "Whisper's medium model: broad language coverage, good accuracy."),
    ("Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime", "voxtral_realtime", VOXTRAL, (1, 0, 1), 11, 87, 4000, BIG, "Q5_K_M", False, 6,
     "Real-time audio-language model; slow on the CPU."),
    ("parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", "parakeet", E25, (0, 0, 1), 79, 88, 600, SIX, "Q8_0", False, 7,
     "Fast and accurate in 25 European languages."),
    ("parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "parakeet", ["en"], (0, 0, 0), 85, 89, 600, SIX, "Q8_0", False, 8,
     "English only, fast and accurate."),
    ("Qwen3-ASR-0.6B", "Qwen3 ASR 0.6B", "qwen3_asr", QWEN30, (0, 0, 1), 63, 87, 900, SIX, "Q8_0", False, 9,
     "Compact audio-language model for 30 languages."),
    ("Fun-ASR-MLT-Nano-2512", "Fun-ASR MLT Nano", "funasr_nano", FUNASR31, (0, 0, 0), 68, 89, 800, SIX, "Q8_0", False, 10,
     "Multilingual FunASR Nano model."),
    ("canary-1b-flash", "Canary 1B Flash", "canary", ["en", "de", "es", "fr"], (0, 1, 0), 80, 89, 1000, BIG, "Q8_0", False, None,
     "Accurate English, German, Spanish and French with translation."),
    ("canary-1b-v2", "Canary 1B v2", "canary", E25, (0, 1, 0), 70, 88, 1000, BIG, "Q8_0", False, None,
     "Accurate in 25 European languages, with translation."),
    ("canary-1b", "Canary 1B", "canary", ["en", "de", "es", "fr"], (0, 1, 0), 60, 87, 1000, BIG, "Q8_0", False, None,
     "The first Canary model: English, German, Spanish, French."),
    ("canary-qwen-2.5b", "Canary Qwen 2.5B", "canary_qwen", ["en"], (0, 0, 0), 30, 91, 2500, BIG, "Q5_K_M", False, None,
     "English; a speech encoder feeding a language model."),
    ("cohere-transcribe-arabic-07-2026", "Cohere Transcribe Arabic", "cohere_asr", ["ar", "en"], (0, 0, 0), 60, 90, 2000, BIG, "Q5_K_M", False, None,
     "Arabic and English transcription."),
    ("Fun-ASR-Nano-2512", "Fun-ASR Nano", "funasr_nano", ["zh", "en", "ja"], (0, 0, 0), 70, 88, 800, SIX, "Q8_0", False, None,
     "Chinese, English and Japanese FunASR Nano model."),
    ("gigaam-v3-ctc", "GigaAM v3 CTC", "gigaam", ["ru"], (0, 0, 0), 95, 80, 240, THREE, "Q8_0", False, None,
     "Russian, CTC decoder."),
    ("gigaam-v3-e2e-ctc", "GigaAM v3 E2E CTC", "gigaam", ["ru"], (0, 0, 0), 95, 82, 240, THREE, "Q8_0", False, None,
     "Russian with punctuation, CTC decoder."),
    ("gigaam-v3-rnnt", "GigaAM v3 RNN-T", "gigaam", ["ru"], (0, 0, 0), 90, 83, 240, THREE, "Q8_0", False, None,
     "Russian, transducer decoder."),
    ("gigaam-v3-e2e-rnnt", "GigaAM v3 E2E RNN-T", "gigaam", ["ru"], (0, 0, 0), 90, 85, 240, THREE, "Q8_0", False, None,
     "Russian with punctuation, transducer decoder."),
    ("granite-speech-4.1-2b-nar", "Granite Speech 4.1 2B NAR", "granite_speech_nar", ["en", "fr", "de", "es", "pt"], (0, 1, 0), 55, 86, 2000, BIG, "Q5_K_M", False, None,
     "Non-autoregressive Granite speech model."),
    ("granite-4.0-1b-speech", "Granite 4.0 1B Speech", "granite_speech", ["en", "fr", "de", "es", "pt", "ja"], (0, 1, 0), 45, 86, 1000, BIG, "Q8_0", False, None,
     "Compact Granite speech model with translation."),
    ("granite-speech-4.1-2b", "Granite Speech 4.1 2B", "granite_speech", ["en", "fr", "de", "es", "pt"], (0, 1, 0), 35, 88, 2000, BIG, "Q5_K_M", False, None,
     "Granite speech model with translation."),
    ("granite-speech-4.1-2b-plus", "Granite Speech 4.1 2B Plus", "granite_speech", ["en", "fr", "de", "es", "pt"], (0, 1, 0), 33, 89, 2200, BIG, "Q5_K_M", False, None,
     "Granite speech model with speaker and word timing extras."),
    ("medasr", "MedASR", "medasr", ["en"], (0, 0, 0), 80, 85, 100, THREE, "Q8_0", False, None,
     "English medical dictation."),
]
for size, mparams, speed, acc in (("tiny", 27, 100, 60), ("base", 62, 95, 68)):
    for lang in ("", "ar", "ja", "ko", "uk", "vi", "zh"):
        slug = f"moonshine-{size}" + (f"-{lang}" if lang else "")
        name = f"Moonshine {size.capitalize()}" + (f" {lang.upper()}" if lang else "")
        M.append((slug, name, "moonshine", [lang or "en"], (0, 0, 0), speed, acc, mparams, THREE, "Q8_0", False, None,
                  "Very fast, one language." if lang else "Very fast, English only."))
# keep catalogue order: streaming-tiny comes before moonshine-tiny
M.insert(25, ("moonshine-streaming-tiny", "Moonshine Streaming Tiny", "moonshine_streaming", ["en"], (1, 0, 0), 100, 62, 34, THREE, "Q8_0", False, None,
              "Streaming, ultra-fast, English only."))
M += [
    ("moonshine-streaming-small", "Moonshine Streaming Small", "moonshine_streaming", ["en"], (1, 0, 0), 92, 70, 123, SIX, "Q8_0", False, None,
     "Streaming, fast, English only."),
    ("moonshine-streaming-medium", "Moonshine Streaming Medium", "moonshine_streaming", ["en"], (1, 0, 0), 80, 76, 245, SIX, "Q8_0", False, None,
     "Streaming, English only, higher quality."),
    ("moss-transcribe-diarize", "MOSS Transcribe Diarize", "moss", ["zh", "en"], (0, 0, 0), 25, 84, 8000, BIG, "Q5_K_M", False, None,
     "Transcription with speaker turns."),
    ("nemotron-speech-streaming-en-0.6b", "Nemotron Speech Streaming EN 0.6B", "parakeet", ["en"], (1, 0, 0), 84, 85, 600, SIX, "Q8_0", False, None,
     "English streaming recognition."),
    ("parakeet-tdt_ctc-110m", "Parakeet TDT-CTC 110M", "parakeet", ["en"], (0, 0, 0), 97, 80, 110, SIX, "Q8_0", False, None,
     "Small and fast English model."),
    ("multitalker-parakeet-streaming-0.6b-v1", "Multitalker Parakeet Streaming 0.6B", "parakeet", ["en"], (1, 0, 0), 75, 80, 600, SIX, "Q8_0", False, None,
     "English streaming recognition of overlapping speakers."),
    ("parakeet-ctc-0.6b", "Parakeet CTC 0.6B", "parakeet", ["en"], (0, 0, 0), 90, 84, 600, SIX, "Q8_0", False, None, "English, CTC decoder."),
    ("parakeet-rnnt-0.6b", "Parakeet RNN-T 0.6B", "parakeet", ["en"], (0, 0, 0), 85, 85, 600, SIX, "Q8_0", False, None, "English, transducer decoder."),
    ("parakeet-ctc-1.1b", "Parakeet CTC 1.1B", "parakeet", ["en"], (0, 0, 0), 75, 86, 1100, SIX, "Q5_K_M", False, None, "English, CTC decoder, larger."),
    ("parakeet-primeline", "Parakeet Primeline", "parakeet", ["de"], (0, 0, 0), 80, 86, 600, SIX, "Q8_0", False, None, "German."),
    ("parakeet-tdt-1.1b", "Parakeet TDT 1.1B", "parakeet", ["en"], (0, 0, 0), 72, 87, 1100, SIX, "Q5_K_M", False, None, "English, larger TDT model."),
    ("parakeet-rnnt-1.1b", "Parakeet RNN-T 1.1B", "parakeet", ["en"], (0, 0, 0), 70, 87, 1100, SIX, "Q5_K_M", False, None, "English, larger transducer model."),
    ("parakeet-tdt_ctc-1.1b", "Parakeet TDT-CTC 1.1B", "parakeet", ["en"], (0, 0, 0), 72, 87, 1100, SIX, "Q5_K_M", False, None, "English, larger hybrid model."),
    ("Qwen3-ASR-1.7B", "Qwen3 ASR 1.7B", "qwen3_asr", QWEN30, (0, 0, 1), 40, 89, 2000, BIG, "Q5_K_M", False, None, "Audio-language model for 30 languages."),
    ("SenseVoiceSmall", "SenseVoice Small", "sensevoice", ["zh", "en", "yue", "ja", "ko"], (0, 0, 1), 99, 78, 234, THREE, "Q8_0", False, None,
     "Very fast. Chinese, English, Cantonese, Japanese, Korean."),
    ("Voxtral-Mini-3B-2507", "Voxtral Mini 3B", "voxtral", VOXTRAL, (0, 1, 1), 20, 86, 4700, BIG, "Q5_K_M", False, None, "Audio-language model."),
    ("Voxtral-Small-24B-2507", "Voxtral Small 24B", "voxtral", VOXTRAL, (0, 1, 1), 10, 90, 24000, BIG, "Q5_K_M", False, None,
     "Very large audio-language model; needs a lot of memory."),
    ("whisper-tiny", "Whisper Tiny", "whisper", WHISPER, (0, 1, 1), 98, 17, 39, SIX, "Q8_0", False, None, "Tiny multilingual Whisper."),
    ("whisper-tiny.en", "Whisper Tiny EN", "whisper", ["en"], (0, 0, 0), 98, 25, 39, SIX, "Q8_0", False, None, "Tiny English Whisper."),
    ("whisper-base", "Whisper Base", "whisper", WHISPER, (0, 1, 1), 92, 35, 74, SIX, "Q8_0", False, None, "Small multilingual Whisper."),
    ("whisper-base.en", "Whisper Base EN", "whisper", ["en"], (0, 0, 0), 92, 40, 74, SIX, "Q8_0", False, None, "Small English Whisper."),
    ("whisper-small.en", "Whisper Small EN", "whisper", ["en"], (0, 0, 0), 75, 60, 244, SIX, "Q8_0", False, None, "English Whisper, balanced."),
    ("whisper-small", "Whisper Small", "whisper", WHISPER, (0, 1, 1), 75, 60, 244, SIX, "Q8_0", False, None, "Multilingual Whisper, balanced."),
    ("whisper-medium.en", "Whisper Medium EN", "whisper", ["en"], (0, 0, 0), 42, 84, 769, SIX, "Q8_0", False, None, "English Whisper, accurate."),
    ("whisper-large-v3-turbo", "Whisper Large v3 Turbo", "whisper", WHISPER, (0, 0, 1), 45, 86, 809, SIX, "Q5_K_M", False, None,
     "Large Whisper with a small decoder: accurate and quicker."),
    ("Breeze-ASR-25", "Breeze ASR 25", "whisper", ["zh", "en"], (0, 0, 1), 30, 85, 1550, BIG, "Q5_K_M", False, None,
     "Taiwanese Mandarin with code-switching."),
    ("whisper-large", "Whisper Large", "whisper", WHISPER, (0, 1, 1), 20, 85, 1550, BIG, "Q5_K_M", False, None, "The first large Whisper."),
    ("whisper-large-v2", "Whisper Large v2", "whisper", WHISPER, (0, 1, 1), 20, 86, 1550, BIG, "Q5_K_M", False, None, "Large Whisper v2."),
    ("whisper-large-v3", "Whisper Large v3", "whisper", WHISPER, (0, 1, 1), 20, 87, 1550, BIG, "Q5_K_M", False, None, "Large Whisper v3, most accurate Whisper."),
]


def files_for(slug, mparams, quants):
    prefix = slug.upper() if slug == "Breeze-ASR-25" else slug
    out = []
    for q in quants:
        out.append({"filename": f"{prefix}-{q}.gguf", "quant": q,
                    "size_bytes": int(mparams * 1e6 * BYTES_PER_WEIGHT[q]) + 4 * 1024 * 1024,
                    "sha256": None, "hash_source": "hub"})
    if slug == "multitalker-parakeet-streaming-0.6b-v1":
        out += [dict(f, filename="bundle/" + f["filename"]) for f in list(out)]
    return out


def main():
    models = []
    for (slug, name, arch, langs, caps, speed, acc, mparams, quants, dq, rec, rank, desc) in M:
        model = {
            "id": f"vakro-computer/{slug}-gguf", "slug": slug, "revision": None, "name": name,
            "description": desc, "family": arch, "architecture": arch,
            "parameters": f"{mparams}M", "license": "see the repository",
            "languages": langs, "language_count": len(langs),
            "capabilities": {"streaming": bool(caps[0]), "translate": bool(caps[1]), "lang_detect": bool(caps[2]),
                             "timestamps": "word" if arch in ("parakeet", "whisper") else "segment"},
            "speed_score": speed, "accuracy_score": acc,
            "files": files_for(slug, mparams, quants), "default_quant": dq,
            "recommended": rec, "recommended_rank": rank,
        }
        models.append(model)
    assert len(models) == 69, len(models)
    doc = {"catalog_version": 2, "generated_at": "2026-12-21T00:00:00+00:00",
           "mirrors": ["https://mirror.pravik.app/hf/"], "models": models}
    out = pathlib.Path(__file__).with_name("catalog.json")
    out.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
