"""Writes a stand-in text tower: an ONNX model with the text model's input
("input_ids", int64 [1, 64]) and output ("pooler_output", float [1, N]), for
tests and the content benchmark, since the real model cannot be had here.
Each token id looks up a row of a random table (the padding id's is zero);
the output is the mean of the rows of the ids, so texts with other ids give
other embeddings.

    make_text_tower.py OUT.onnx [VALUES [ROWS]]

VALUES: the output's width, 768 unless given. ROWS: the table's rows,
1,000 unless given (ids at or above it read the last row); about 94,500
rows of 768 floats make a file the size of the real model.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
width = int(sys.argv[2]) if len(sys.argv) > 2 else 768
rows = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
rng = np.random.default_rng(11)
table = rng.standard_normal((rows, width)).astype(np.float32)
table[0] = 0  # padding adds nothing, so short texts keep apart
inits = [
    numpy_helper.from_array(table, "table"),
    numpy_helper.from_array(np.asarray([0], dtype=np.int64), "low"),
    numpy_helper.from_array(np.asarray([rows - 1], dtype=np.int64), "high"),
]
nodes = [
    helper.make_node("Clip", ["input_ids", "low", "high"], ["ids"]),
    helper.make_node("Gather", ["table", "ids"], ["rows"], axis=0),          # [1, 64, width]
    helper.make_node("ReduceMean", ["rows"], ["pooler_output"], axes=[1], keepdims=0),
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
