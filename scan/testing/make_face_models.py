"""Writes stand-in face models with the names and shapes the faces pass
reads, for tests, since the real detector and recogniser cannot be had here.

    make_face_models.py KIND OUT.onnx

KIND:
  detector       input "input" [1, 3, 640, 640] (planes B, G, R, values 0 to
                 255); for each stride s of 8, 16 and 32 the outputs cls_s
                 and obj_s [1, N, 1], bbox_s [1, N, 4] and kps_s [1, N, 10],
                 N = (640 / s)^2. cls is the mean brightness of the red plane
                 over the anchor's cell; obj is that less twice the mean of
                 the eight cells around it. So a bright square that fills
                 one cell of some stride, on a dark ground, is one face there
                 and nowhere else. bbox is the cell itself, kps five points
                 inside it.
  detector-kps8  the detector with 8 landmark values per anchor
  recogniser     input "input" [1, 3, 160, 160] -> "embedding" [1, 512]: the
                 crop pooled to 4 x 4 per plane, times a fixed matrix
  recogniser128  the same with 128 values
  recogniser-nan the same over the square roots of the pooled values: a
                 grey crop (the loader's trial) embeds, a crop with dark
                 parts gives values that are not numbers
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

kind, out = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(23)
nodes, inits, outputs = [], [], []


def init(name, array, dtype=np.float32):
    inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))


if kind.startswith("detector"):
    side = 640
    landmarks = 8 if kind == "detector-kps8" else 10
    init("red_start", [2], np.int64)
    init("red_end", [3], np.int64)
    init("red_axis", [1], np.int64)
    init("to_unit", [1.0 / 255])
    nodes.append(helper.make_node("Slice", ["input", "red_start", "red_end", "red_axis"], ["red_255"]))
    nodes.append(helper.make_node("Mul", ["red_255", "to_unit"], ["red"]))
    init("nine", [9.0])
    init("eighth_times_two", [2.0 / 8])
    for s in (8, 16, 32):
        n = (side // s) ** 2
        nodes.append(helper.make_node("AveragePool", ["red"], [f"mean_{s}"], kernel_shape=[s, s], strides=[s, s]))
        nodes.append(helper.make_node("AveragePool", [f"mean_{s}"], [f"around_{s}"], kernel_shape=[3, 3],
                                      strides=[1, 1], pads=[1, 1, 1, 1], count_include_pad=1))
        # The eight neighbours' sum: 9 x (mean of the 3 x 3) - the cell.
        nodes.append(helper.make_node("Mul", [f"around_{s}", "nine"], [f"block_{s}"]))
        nodes.append(helper.make_node("Sub", [f"block_{s}", f"mean_{s}"], [f"ring_{s}"]))
        nodes.append(helper.make_node("Mul", [f"ring_{s}", "eighth_times_two"], [f"penalty_{s}"]))
        nodes.append(helper.make_node("Sub", [f"mean_{s}", f"penalty_{s}"], [f"alone_{s}"]))
        init(f"shape_{s}", [1, n, 1], np.int64)
        nodes.append(helper.make_node("Reshape", [f"mean_{s}", f"shape_{s}"], [f"cls_{s}"]))
        nodes.append(helper.make_node("Reshape", [f"alone_{s}", f"shape_{s}"], [f"obj_{s}"]))
        init(f"box_{s}", [[[0.5, 0.5, 0.0, 0.0]]])
        init(f"box_shape_{s}", [1, n, 4], np.int64)
        nodes.append(helper.make_node("Expand", [f"box_{s}", f"box_shape_{s}"], [f"bbox_{s}"]))
        points = [0.3, 0.35, 0.7, 0.35, 0.5, 0.55, 0.35, 0.75, 0.65, 0.75][:landmarks]
        init(f"points_{s}", [[points]])
        init(f"points_shape_{s}", [1, n, landmarks], np.int64)
        nodes.append(helper.make_node("Expand", [f"points_{s}", f"points_shape_{s}"], [f"kps_{s}"]))
        for name, width in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", landmarks)):
            outputs.append(helper.make_tensor_value_info(f"{name}_{s}", TensorProto.FLOAT, [1, n, width]))
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])]
elif kind.startswith("recogniser"):
    width = 128 if kind == "recogniser128" else 512
    nodes.append(helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[40, 40], strides=[40, 40]))
    init("flat_shape", [1, 48], np.int64)
    pooled = "pooled"
    if kind == "recogniser-nan":
        nodes.append(helper.make_node("Sqrt", ["pooled"], ["rooted"]))
        pooled = "rooted"
    nodes.append(helper.make_node("Reshape", [pooled, "flat_shape"], ["flat"]))
    init("w", rng.standard_normal((48, width)))
    nodes.append(helper.make_node("MatMul", ["flat", "w"], ["embedding"]))
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 160, 160])]
    outputs = [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, width])]
else:
    sys.exit("unknown kind " + kind)

graph = helper.make_graph(nodes, "stand_in_" + kind.replace("-", "_"), inputs, outputs, inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
