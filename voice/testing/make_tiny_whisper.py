#!/usr/bin/python3
"""Writes a tiny random-weight whisper model in the ggml file layout, for
tests and benchmarks where no real model can be had.

The layout is the one whisper.cpp's converter writes: the hyperparameters, the
mel filters, the vocabulary, then every tensor (name, shape, data). English
vocabulary size (51,864 tokens: 50,256 written, the special tokens added by
the loader), one small layer per stack, 16-bit matrices.

usage: make_tiny_whisper.py OUT [SEED] [--words A,B,...] [--not C,D,...]
  --words  words that are single tokens (" a", " b", ...) of the vocabulary
  --not    words that are not
"""
import struct
import sys

import numpy as np

N_VOCAB = 51864
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_STATE = 64
N_HEAD = 1
N_LAYER = 1
N_MELS = 80
N_FFT = 201  # bins of a 400-point FFT
WRITTEN_TOKENS = 50256


def mel_filters(rate=16000, n_fft=400, n_mels=N_MELS):
    """Slaney-style triangular mel filters, as the real models carry."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mel = f / (200.0 / 3)
        log_region = f >= 1000.0
        mel = np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)
        return mel

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = m * (200.0 / 3)
        log_region = m >= 15.0
        return np.where(log_region, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    fft_freqs = np.linspace(0, rate / 2, n_fft // 2 + 1)
    mel_points = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(rate / 2), n_mels + 2))
    weights = np.zeros((n_mels, n_fft // 2 + 1))
    for i in range(n_mels):
        lower = (fft_freqs - mel_points[i]) / (mel_points[i + 1] - mel_points[i])
        upper = (mel_points[i + 2] - fft_freqs) / (mel_points[i + 2] - mel_points[i + 1])
        weights[i] = np.maximum(0, np.minimum(lower, upper)) * 2.0 / (mel_points[i + 2] - mel_points[i])
    return weights.astype(np.float32)


def vocabulary(rng, words=(), unwanted=()):
    """The 256 byte tokens, the chosen words, then word-like tokens of
    lower-case letters."""
    tokens = [bytes([b]) for b in range(256)]
    tokens += [b" " + w.encode() for w in words]
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    seen = set(tokens) | {b" " + w.encode() for w in unwanted}
    while len(tokens) < WRITTEN_TOKENS:
        word = b" " + bytes(rng.choice(letters, size=int(rng.integers(2, 8))))
        if word not in seen:
            seen.add(word)
            tokens.append(word)
    return tokens


def tensors(rng):
    def matrix(rows, cols):
        return (rng.standard_normal((rows, cols)) * 0.02).astype(np.float32)

    def block(prefix, cross):
        parts = ["attn"] + (["cross_attn"] if cross else [])
        out = []
        for part in parts:
            out += [
                (f"{prefix}.{part}_ln.weight", np.ones(N_STATE, np.float32)),
                (f"{prefix}.{part}_ln.bias", np.zeros(N_STATE, np.float32)),
                (f"{prefix}.{part}.query.weight", matrix(N_STATE, N_STATE)),
                (f"{prefix}.{part}.query.bias", np.zeros(N_STATE, np.float32)),
                (f"{prefix}.{part}.key.weight", matrix(N_STATE, N_STATE)),
                (f"{prefix}.{part}.value.weight", matrix(N_STATE, N_STATE)),
                (f"{prefix}.{part}.value.bias", np.zeros(N_STATE, np.float32)),
                (f"{prefix}.{part}.out.weight", matrix(N_STATE, N_STATE)),
                (f"{prefix}.{part}.out.bias", np.zeros(N_STATE, np.float32)),
            ]
        out += [
            (f"{prefix}.mlp_ln.weight", np.ones(N_STATE, np.float32)),
            (f"{prefix}.mlp_ln.bias", np.zeros(N_STATE, np.float32)),
            (f"{prefix}.mlp.0.weight", matrix(4 * N_STATE, N_STATE)),
            (f"{prefix}.mlp.0.bias", np.zeros(4 * N_STATE, np.float32)),
            (f"{prefix}.mlp.2.weight", matrix(N_STATE, 4 * N_STATE)),
            (f"{prefix}.mlp.2.bias", np.zeros(N_STATE, np.float32)),
        ]
        return out

    out = [
        ("encoder.positional_embedding", matrix(N_AUDIO_CTX, N_STATE)),
        ("encoder.conv1.weight", (rng.standard_normal((N_STATE, N_MELS, 3)) * 0.02).astype(np.float32)),
        ("encoder.conv1.bias", np.zeros((N_STATE, 1), np.float32)),
        ("encoder.conv2.weight", (rng.standard_normal((N_STATE, N_STATE, 3)) * 0.02).astype(np.float32)),
        ("encoder.conv2.bias", np.zeros((N_STATE, 1), np.float32)),
    ]
    for layer in range(N_LAYER):
        out += block(f"encoder.blocks.{layer}", cross=False)
    out += [
        ("encoder.ln_post.weight", np.ones(N_STATE, np.float32)),
        ("encoder.ln_post.bias", np.zeros(N_STATE, np.float32)),
        ("decoder.positional_embedding", matrix(N_TEXT_CTX, N_STATE)),
        ("decoder.token_embedding.weight", matrix(N_VOCAB, N_STATE)),
    ]
    for layer in range(N_LAYER):
        out += block(f"decoder.blocks.{layer}", cross=True)
    out += [
        ("decoder.ln.weight", np.ones(N_STATE, np.float32)),
        ("decoder.ln.bias", np.zeros(N_STATE, np.float32)),
    ]
    return out


def keeps_f32(name, data):
    return data.ndim < 2 or name in (
        "encoder.conv1.bias", "encoder.conv2.bias",
        "encoder.positional_embedding", "decoder.positional_embedding")


def main():
    args = sys.argv[1:]
    options = {"--words": [], "--not": []}
    for flag in options:
        if flag in args:
            at = args.index(flag)
            options[flag] = [w for w in args[at + 1].split(",") if w]
            del args[at:at + 2]
    out_path = args[0]
    rng = np.random.default_rng(int(args[1]) if len(args) > 1 else 1)
    with open(out_path, "wb") as out:
        out.write(struct.pack("i", 0x67676D6C))
        for value in (N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                      N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, 1):
            out.write(struct.pack("i", value))
        filters = mel_filters()
        out.write(struct.pack("ii", *filters.shape))
        out.write(filters.tobytes())
        tokens = vocabulary(rng, options["--words"], options["--not"])
        out.write(struct.pack("i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("i", len(token)))
            out.write(token)
        for name, data in tensors(rng):
            f32 = keeps_f32(name, data)
            data = data.astype(np.float32 if f32 else np.float16)
            encoded = name.encode()
            out.write(struct.pack("iii", data.ndim, len(encoded), 0 if f32 else 1))
            for dim in reversed(data.shape):
                out.write(struct.pack("i", dim))
            out.write(encoded)
            out.write(data.tobytes())


if __name__ == "__main__":
    main()
