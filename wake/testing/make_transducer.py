#!/usr/bin/python3
"""Writes a stand-in streaming transducer for the keyword spotter and the
streaming recogniser, with python3-onnx, where the real spotter model cannot
be had: the simplest online type sherpa-onnx runs ("lstm" metadata; encoder
inputs x, h, c), a token table made from a SentencePiece vocabulary, and a
joiner built so that speech yields one fixed token sequence.

How it behaves: the encoder marks each output frame (four feature frames) as
speech when its mean log-mel energy is above a threshold. Its state holds
whether speech was heard since the stream began (h) and how many quiet
frames followed the last speech (c); the first len(tokens) + 3 quiet frames
after speech are "live". The decoder hands the joiner its last token as a
one-hot row; on a live frame the joiner gives the token that follows it in
the sequence (the first after a blank, a blank after the last), on any other
frame a blank. So each stretch of speech yields the sequence once as it
ends, then blanks, and a keyword line of those pieces fires once; the
spotter's reset after a hit clears the state, so it does not fire again
until more speech comes.

usage: make_transducer.py VOCAB OUT_DIR PIECE [PIECE ...]
  VOCAB   the .vocab file spm_train wrote beside its model (piece, tab, score;
          the line number is the token id; <blk> first)
  PIECE   the pieces to emit, in order, as the vocabulary spells them
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

FEATURES = 80
CHUNK = 16        # feature frames per encoder call
SUBSAMPLING = 4   # feature frames per encoder output frame
ENERGY = -10.0    # mean log-mel above this is speech: the features come from
                  # samples in -1..1, so silence sits near -16 and speech above -6
LOUD = 20.0       # logit of the chosen token


def metadata(model, values):
    for key, value in values.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(
        name, TensorProto.INT64 if array.dtype == np.int64 else TensorProto.FLOAT,
        array.shape, array.flatten().tolist()))


def encoder(live_frames):
    """Per output frame t, with the state carried in h (speech heard since
    the stream began or was reset) and c (quiet frames since the last
    speech): live_t = heard_t * quiet_t * (quiet count_t <= live_frames)."""
    out_frames = CHUNK // SUBSAMPLING
    nodes = [
        const("groups", np.array([0, out_frames, SUBSAMPLING, FEATURES], np.int64)),
        helper.make_node("Reshape", ["x", "groups"], ["grouped"]),
        helper.make_node("ReduceMean", ["grouped"], ["energy"], axes=[2, 3], keepdims=1),  # [N, F, 1, 1]
        const("threshold", np.array(ENERGY, np.float32)),
        helper.make_node("Greater", ["energy", "threshold"], ["loud"]),
        helper.make_node("Cast", ["loud"], ["speech"], to=TensorProto.FLOAT),
        const("per_stream", np.array([-1, 1], np.int64)),
        helper.make_node("Reshape", ["h", "per_stream"], ["heard_0"]),              # [N, 1]
        helper.make_node("Reshape", ["c", "per_stream"], ["quiet_0"]),
        const("one", np.array(1.0, np.float32)),
        const("limit", np.array(live_frames + 0.5, np.float32)),
        const("frame_shape", np.array([-1, 1], np.int64)),
    ]
    lives = []
    for t in range(out_frames):
        p, n = str(t), str(t + 1)
        nodes += [
            const("at" + p, np.array([t], np.int64)),
            helper.make_node("Gather", ["speech", "at" + p], ["s" + p], axis=1),
            helper.make_node("Reshape", ["s" + p, "frame_shape"], ["speech" + p]),  # [N, 1]
            helper.make_node("Max", ["heard_" + p, "speech" + p], ["heard_" + n]),
            helper.make_node("Sub", ["one", "speech" + p], ["still" + p]),
            helper.make_node("Add", ["quiet_" + p, "one"], ["longer" + p]),
            helper.make_node("Mul", ["longer" + p, "still" + p], ["quiet_" + n]),
            helper.make_node("Less", ["quiet_" + n, "limit"], ["soon" + p]),
            helper.make_node("Cast", ["soon" + p], ["soon_f" + p], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["heard_" + n, "still" + p], ["after" + p]),
            helper.make_node("Mul", ["after" + p, "soon_f" + p], ["live" + p]),
        ]
        lives.append("live" + p)
    last = str(out_frames)
    nodes += [
        helper.make_node("Concat", lives, ["lives"], axis=1),                       # [N, F]
        const("out_shape", np.array([0, out_frames, 1], np.int64)),
        helper.make_node("Reshape", ["lives", "out_shape"], ["encoder_out"]),
        const("state_shape", np.array([1, -1, 1], np.int64)),
        helper.make_node("Reshape", ["heard_" + last, "state_shape"], ["new_h"]),
        helper.make_node("Reshape", ["quiet_" + last, "state_shape"], ["new_c"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", CHUNK, FEATURES]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", 1])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", out_frames, 1]),
         helper.make_tensor_value_info("new_h", TensorProto.FLOAT, [1, "N", 1]),
         helper.make_tensor_value_info("new_c", TensorProto.FLOAT, [1, "N", 1])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    metadata(model, {"model_type": "lstm", "num_encoder_layers": 1, "T": CHUNK,
                     "decode_chunk_len": CHUNK, "rnn_hidden_size": 1, "d_model": 1})
    return model


def decoder(vocab):
    nodes = [
        const("last", np.array(1, np.int64)),
        helper.make_node("Gather", ["y", "last"], ["token"], axis=1),            # [N]
        const("zero", np.array(0, np.int64)),
        helper.make_node("Max", ["token", "zero"], ["known"]),                    # -1 (no token) is a blank
        const("identity", np.eye(vocab, dtype=np.float32)),
        helper.make_node("Gather", ["identity", "known"], ["decoder_out"], axis=0),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", vocab])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    metadata(model, {"vocab_size": vocab, "context_size": 2})
    return model


def joiner(vocab, sequence):
    following = np.zeros((vocab, vocab), np.float32)
    following[:, 0] = 1.0                     # by default a blank follows
    chain = [0] + sequence
    for before, after in zip(chain, sequence):
        following[before, :] = 0.0
        following[before, after] = 1.0
    blank = np.zeros((1, vocab), np.float32)
    blank[0, 0] = 1.0
    nodes = [
        const("following", following * LOUD),
        helper.make_node("MatMul", ["decoder_out", "following"], ["next"]),      # [N, V]
        helper.make_node("Mul", ["next", "encoder_out"], ["live"]),
        const("one", np.array(1.0, np.float32)),
        helper.make_node("Sub", ["one", "encoder_out"], ["idle"]),
        const("blank", blank * LOUD),
        helper.make_node("Mul", ["blank", "idle"], ["rest"]),
        helper.make_node("Add", ["live", "rest"], ["logit"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 1]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", vocab])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", vocab])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    vocab_path, out_dir, pieces = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(vocab_path, encoding="utf-8") as f:
        table = [line.split("\t")[0] for line in f.read().splitlines() if line]
    ids = {piece: i for i, piece in enumerate(table)}
    sequence = [ids[p] for p in pieces]
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(table):
            f.write(f"{piece} {i}\n")
    name = "epoch-99-avg-1-chunk-16-left-64.onnx"
    save(encoder(len(sequence) + 3), os.path.join(out_dir, "encoder-" + name))
    save(decoder(len(table)), os.path.join(out_dir, "decoder-" + name))
    save(joiner(len(table), sequence), os.path.join(out_dir, "joiner-" + name))


if __name__ == "__main__":
    main()
