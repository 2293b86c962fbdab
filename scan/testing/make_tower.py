"""Writes a stand-in image tower: an ONNX model with the image model's input
("pixel_values", float [1, 3, 256, 256]) and output ("pooler_output"), for
tests and the embedding benchmark, since the real model cannot be had here.

    make_tower.py KIND OUT.onnx

KIND:
  tower        768 values that follow the photo's mean colour
  tower512     the same with 512 values
  nan-on-red   768 values, all NaN for a photo whose green mean is below
               -0.9 (a red photo), finite otherwise
  wrong-input  the tower with its input named "pixels"
  vit          768 values through the compute of a ViT-B/32 at 256 pixels:
               a 32-pixel patch embedding and twelve 768-3072-768 blocks
               over the 64 patches (one set of weights, reused)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

kind, out = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)
nodes, inits = [], []
input_name = "pixels" if kind == "wrong-input" else "pixel_values"
width = 512 if kind == "tower512" else 768


def init(name, array):
    inits.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), name))


def const_i64(name, values):
    inits.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), name))


if kind == "vit":
    init("patch_w", rng.standard_normal((768, 3, 32, 32)) * 0.02)
    init("w1", rng.standard_normal((768, 3072)) * 0.02)
    init("w2", rng.standard_normal((3072, 768)) * 0.02)
    const_i64("tokens_shape", [64, 768])
    nodes.append(helper.make_node("Conv", [input_name, "patch_w"], ["patches"], kernel_shape=[32, 32], strides=[32, 32]))
    nodes.append(helper.make_node("Transpose", ["patches"], ["patches_t"], perm=[0, 2, 3, 1]))
    nodes.append(helper.make_node("Reshape", ["patches_t", "tokens_shape"], ["x0"]))
    x = "x0"
    for i in range(12):
        nodes.append(helper.make_node("MatMul", [x, "w1"], [f"h{i}"]))
        nodes.append(helper.make_node("Relu", [f"h{i}"], [f"r{i}"]))
        nodes.append(helper.make_node("MatMul", [f"r{i}", "w2"], [f"m{i}"]))
        nodes.append(helper.make_node("Add", [x, f"m{i}"], [f"x{i + 1}"]))
        x = f"x{i + 1}"
    nodes.append(helper.make_node("ReduceMean", [x], ["pooler_output"], axes=[0], keepdims=1))
else:
    # The mean of each colour plane, through a dense layer.
    nodes.append(helper.make_node("ReduceMean", [input_name], ["means"], axes=[2, 3], keepdims=0))
    init("w", rng.standard_normal((3, width)))
    init("b", rng.standard_normal((width,)) * 0.1)
    source = "means"
    if kind == "nan-on-red":
        # The square root of (mean + 0.9) for green: NaN below -0.9.
        init("shift", [1.5, 0.9, 1.5])
        nodes.append(helper.make_node("Add", ["means", "shift"], ["shifted"]))
        nodes.append(helper.make_node("Sqrt", ["shifted"], ["roots"]))
        source = "roots"
    nodes.append(helper.make_node("MatMul", [source, "w"], ["dense"]))
    nodes.append(helper.make_node("Add", ["dense", "b"], ["pooler_output"]))

graph = helper.make_graph(
    nodes, "stand_in_tower",
    [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, 256, 256])],
    [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, width])],
    inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
