"""Writes stand-in text-recognition models for the exact cases the real ones
cannot be steered into: ONNX models with the real models' input "x" and
outputs "sigmoid_0.tmp_0" (detector) and "softmax_11.tmp_0" (recogniser).

    make_ocr_models.py KIND OUT.onnx [ARGS]

KIND:
  detector      a probability map that follows the input's darkness, so a
                dark rectangle drawn on white is a region
  recogniser C  STEPS: [1, T, C] probabilities that do not depend on the
                input, C fixed in the model; STEPS is comma-separated
                "class:probability" pairs, one per step (the rest of each
                step's probability is spread over the other classes)
  open C        the same output with the class dimension left open
  flat          a two-dimensional output, [1, 10]
  failing       a model whose run always fails (an impossible expansion)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

kind, out = sys.argv[1], sys.argv[2]
nodes, inits = [], []
x_shape = ["N", 3, "H", "W"] if kind == "detector" else ["N", 3, 48, "W"]


def init(name, array, dtype=np.float32):
    inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))


def steps(classes, pairs):
    rows = []
    for step in pairs.split(","):
        chosen, probability = step.split(":")
        row = np.full(classes, (1.0 - float(probability)) / (classes - 1), dtype=np.float32)
        row[int(chosen)] = float(probability)
        rows.append(row)
    return np.stack(rows)[np.newaxis]


if kind == "detector":
    # Undo the normalisation, then darkness = 1 - the mean of R, G and B.
    init("std", np.array([0.229, 0.224, 0.225]).reshape(1, 3, 1, 1))
    init("mean", np.array([0.485, 0.456, 0.406]).reshape(1, 3, 1, 1))
    init("one", [1.0])
    nodes.append(helper.make_node("Mul", ["x", "std"], ["scaled"]))
    nodes.append(helper.make_node("Add", ["scaled", "mean"], ["values"]))
    nodes.append(helper.make_node("ReduceMean", ["values"], ["light"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("Sub", ["one", "light"], ["sigmoid_0.tmp_0"]))
    output, out_shape = "sigmoid_0.tmp_0", ["N", 1, "H", "W"]
elif kind in ("recogniser", "open"):
    classes = int(sys.argv[3])
    table = steps(classes, sys.argv[4])
    init("table", table)
    # Tied to the input so the runtime keeps it: the table plus 0 × the
    # input's first value.
    init("zero", [0.0])
    init("starts", [0, 0, 0, 0], np.int64)
    init("ends", [1, 1, 1, 1], np.int64)
    nodes.append(helper.make_node("Slice", ["x", "starts", "ends"], ["first"]))
    nodes.append(helper.make_node("Reshape", ["first", "one_shape"], ["first_value"]))
    init("one_shape", [1], np.int64)
    nodes.append(helper.make_node("Mul", ["first_value", "zero"], ["nothing"]))
    source = "table"
    if kind == "open":
        # Tiled once along the classes by a count worked out at run time
        # (the width divided by itself), so the runtime cannot tell the
        # class dimension when it loads the model.
        init("width_at", [3], np.int64)
        init("width_end", [4], np.int64)
        init("ones", [1, 1], np.int64)
        nodes.append(helper.make_node("Shape", ["x"], ["x_shape"]))
        nodes.append(helper.make_node("Slice", ["x_shape", "width_at", "width_end"], ["width"]))
        nodes.append(helper.make_node("Div", ["width", "width"], ["once"]))
        nodes.append(helper.make_node("Concat", ["ones", "once"], ["repeats"], axis=0))
        nodes.append(helper.make_node("Tile", ["table", "repeats"], ["tiled"]))
        source = "tiled"
    nodes.append(helper.make_node("Add", [source, "nothing"], ["softmax_11.tmp_0"]))
    output = "softmax_11.tmp_0"
    out_shape = ["N", "T", classes] if kind == "recogniser" else ["N", "T", "C"]
elif kind == "flat":
    init("table", np.full((1, 10), 0.1))
    init("zero", [0.0])
    nodes.append(helper.make_node("ReduceMean", ["x"], ["mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["mean", "zero"], ["nothing"]))
    nodes.append(helper.make_node("Add", ["table", "nothing"], ["softmax_11.tmp_0"]))
    output, out_shape = "softmax_11.tmp_0", ["N", "C"]
elif kind == "failing":
    # The input expanded to one column more than it has, which no width
    # allows; the shape is worked out at run time, so the model loads.
    init("one_more", [0, 0, 0, 1], np.int64)
    nodes.append(helper.make_node("Shape", ["x"], ["shape"]))
    nodes.append(helper.make_node("Add", ["shape", "one_more"], ["wider"]))
    nodes.append(helper.make_node("Expand", ["x", "wider"], ["expanded"]))
    nodes.append(helper.make_node("ReduceMean", ["expanded"], ["softmax_11.tmp_0"], axes=[1], keepdims=0))
    output, out_shape = "softmax_11.tmp_0", ["N", "T", "C"]
else:
    sys.exit("unknown kind " + kind)

graph = helper.make_graph(
    nodes, "stand_in_" + kind,
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
    [helper.make_tensor_value_info(output, TensorProto.FLOAT, out_shape)],
    inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
