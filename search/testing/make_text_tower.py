"""Writes a stand-in text tower: an ONNX model with the text model's input
("input_ids", int64 [1, 64]) and output ("pooler_output", float [1, N]), for
tests and the content benchmark, since the real model cannot be had here.
Each token id looks up a row of a random table (the padding id's is zero);
the output is the mean of the rows of the ids, so texts with other ids give
other embeddings.

    make_text_tower.py OUT.onnx [VALUES [ROWS [layered]]]

VALUES: the output's width, 768 unless given. ROWS: the table's rows,
1,000 unless given (ids at or above it read the last row); about 94,500
rows of 768 floats make a file the size of the real model. "layered" puts
one layer of the real model's kind after the mean: an int8 projection of
the dynamically quantised mean, then a layer norm spelt out op by op, the
patterns the runtime's optimiser fuses into kernels of its own.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
width = int(sys.argv[2]) if len(sys.argv) > 2 else 768
rows = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
layered = len(sys.argv) > 4 and sys.argv[4] == "layered"
rng = np.random.default_rng(11)
table = rng.standard_normal((rows, width)).astype(np.float32)
table[0] = 0  # padding adds nothing, so short texts keep apart
inits = [
    numpy_helper.from_array(table, "table"),
    numpy_helper.from_array(np.asarray([0], dtype=np.int64), "low"),
    numpy_helper.from_array(np.asarray([rows - 1], dtype=np.int64), "high"),
]
mean = "mean" if layered else "pooler_output"
nodes = [
    helper.make_node("Clip", ["input_ids", "low", "high"], ["ids"]),
    helper.make_node("Gather", ["table", "ids"], ["rows"], axis=0),          # [1, 64, width]
    helper.make_node("ReduceMean", ["rows"], [mean], axes=[1], keepdims=0),
]
if layered:
    weights = rng.integers(-127, 128, (width, width), dtype=np.int8)
    inits += [
        numpy_helper.from_array(weights, "w"),
        numpy_helper.from_array(np.asarray(0, dtype=np.int8), "w_zero"),
        numpy_helper.from_array(np.asarray(0.01, dtype=np.float32), "w_scale"),
        numpy_helper.from_array(rng.standard_normal(width).astype(np.float32), "bias"),
        numpy_helper.from_array(np.asarray(2.0, dtype=np.float32), "two"),
        numpy_helper.from_array(np.asarray(1e-5, dtype=np.float32), "epsilon"),
        numpy_helper.from_array(rng.standard_normal(width).astype(np.float32), "gamma"),
        numpy_helper.from_array(rng.standard_normal(width).astype(np.float32), "beta"),
    ]
    nodes += [
        helper.make_node("DynamicQuantizeLinear", ["mean"], ["q", "q_scale", "q_zero"]),
        helper.make_node("MatMulInteger", ["q", "w", "q_zero", "w_zero"], ["product"]),
        helper.make_node("Cast", ["product"], ["product_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["q_scale", "w_scale"], ["scale"]),
        helper.make_node("Mul", ["product_f", "scale"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["x"]),
        helper.make_node("ReduceMean", ["x"], ["x_mean"], axes=[-1]),
        helper.make_node("Sub", ["x", "x_mean"], ["centred"]),
        helper.make_node("Pow", ["centred", "two"], ["squared"]),
        helper.make_node("ReduceMean", ["squared"], ["variance"], axes=[-1]),
        helper.make_node("Add", ["variance", "epsilon"], ["variance_e"]),
        helper.make_node("Sqrt", ["variance_e"], ["deviation"]),
        helper.make_node("Div", ["centred", "deviation"], ["normed"]),
        helper.make_node("Mul", ["normed", "gamma"], ["scaled"]),
        helper.make_node("Add", ["scaled", "beta"], ["pooler_output"]),
    ]
graph = helper.make_graph(
    nodes, "stand_in_text_tower",
    [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 64])],
    [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, width])],
    inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
