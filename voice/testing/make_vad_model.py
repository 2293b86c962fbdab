#!/usr/bin/python3
"""Writes small voice-activity models for tests, with python3-onnx.

  energy       inputs x [1,512], h, c [2,1,64]; outputs prob [1,1], new_h,
               new_c: prob follows the window's RMS (about 0.5 at 0.02),
               states passed through.
  other-layout the same graph under other names (audio, state -> score, ...).
  small-state  states of [2,1,32].
  no-prob      no "prob" output.

usage: make_vad_model.py KIND OUT
"""
import sys

import onnx
from onnx import TensorProto, helper


def build(kind):
    state = 32 if kind == "small-state" else 64
    names = dict(x="x", h="h", c="c", prob="prob", new_h="new_h", new_c="new_c")
    if kind == "other-layout":
        names = dict(x="audio", h="state_h", c="state_c", prob="score", new_h="next_h", new_c="next_c")
    const = lambda name, value: helper.make_node(
        "Constant", [], [name], value=helper.make_tensor(name, TensorProto.FLOAT, [], [value]))
    nodes = [
        helper.make_node("Mul", [names["x"], names["x"]], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean"], keepdims=1),  # [1,1]
        helper.make_node("Sqrt", ["mean"], ["rms"]),
        const("threshold", 0.02), const("steepness", 200.0),
        helper.make_node("Sub", ["rms", "threshold"], ["above"]),
        helper.make_node("Mul", ["above", "steepness"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], [names["prob"]]),
        helper.make_node("Identity", [names["h"]], [names["new_h"]]),
        helper.make_node("Identity", [names["c"]], [names["new_c"]]),
    ]
    outputs = [
        helper.make_tensor_value_info(names["prob"], TensorProto.FLOAT, [1, 1]),
        helper.make_tensor_value_info(names["new_h"], TensorProto.FLOAT, [2, 1, state]),
        helper.make_tensor_value_info(names["new_c"], TensorProto.FLOAT, [2, 1, state]),
    ]
    if kind == "no-prob":
        nodes.append(helper.make_node("Identity", [names["prob"]], ["probability"]))
        outputs[0] = helper.make_tensor_value_info("probability", TensorProto.FLOAT, [1, 1])
    graph = helper.make_graph(
        nodes, "vad",
        [helper.make_tensor_value_info(names["x"], TensorProto.FLOAT, [1, 512]),
         helper.make_tensor_value_info(names["h"], TensorProto.FLOAT, [2, 1, state]),
         helper.make_tensor_value_info(names["c"], TensorProto.FLOAT, [2, 1, state])],
        outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    onnx.save(build(sys.argv[1]), sys.argv[2])
