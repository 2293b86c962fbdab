#!/usr/bin/python3
"""Writes stand-ins for the speech model, with python3-onnx.

  speech       inputs input_ids int64 [1, n + 2], style float [1, 256], speed
               float [1]; output waveform float: a 440 Hz sine of
               floor(600 * (n + 2) / speed) samples whose amplitude is
               style[0], so a test sees that ids, style row and speed arrived.
  other-output the same with its output named "audio".
  int-output   the same with an int64 waveform.

usage: make_kokoro_standin.py KIND OUT
"""
import math
import sys

import onnx
from onnx import TensorProto, helper


def build(kind):
    const = lambda name, kind_, dims, values: helper.make_node(
        "Constant", [], [name], value=helper.make_tensor(name, kind_, dims, values))
    output = "audio" if kind == "other-output" else "waveform"
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        const("one", TensorProto.INT64, [], [1]),
        helper.make_node("Gather", ["shape", "one"], ["count"], axis=0),
        helper.make_node("Cast", ["count"], ["count_f"], to=TensorProto.FLOAT),
        const("per_id", TensorProto.FLOAT, [], [600.0]),
        helper.make_node("Mul", ["count_f", "per_id"], ["samples"]),
        helper.make_node("Div", ["samples", "speed"], ["scaled"]),
        helper.make_node("Floor", ["scaled"], ["length_1"]),
        const("scalar", TensorProto.INT64, [0], []),
        helper.make_node("Reshape", ["length_1", "scalar"], ["length"]),
        const("zero", TensorProto.FLOAT, [], [0.0]),
        const("step", TensorProto.FLOAT, [], [1.0]),
        helper.make_node("Range", ["zero", "length", "step"], ["t"]),
        const("radians", TensorProto.FLOAT, [], [2 * math.pi * 440 / 24000]),
        helper.make_node("Mul", ["t", "radians"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        const("starts", TensorProto.INT64, [1], [0]),
        const("ends", TensorProto.INT64, [1], [1]),
        const("axis", TensorProto.INT64, [1], [1]),
        helper.make_node("Slice", ["style", "starts", "ends", "axis"], ["first"]),
        const("flat", TensorProto.INT64, [1], [1]),
        helper.make_node("Reshape", ["first", "flat"], ["amplitude"]),
    ]
    out_type = TensorProto.FLOAT
    if kind == "int-output":
        nodes.append(helper.make_node("Mul", ["wave", "amplitude"], ["shaped"]))
        nodes.append(helper.make_node("Cast", ["shaped"], [output], to=TensorProto.INT64))
        out_type = TensorProto.INT64
    else:
        nodes.append(helper.make_node("Mul", ["wave", "amplitude"], [output]))
    graph = helper.make_graph(
        nodes, "speech",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
         helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info(output, out_type, ["samples"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    onnx.save(build(sys.argv[1]), sys.argv[2])
