// The parts of PyTorch's C++ API that the modules use: ATen's tensor class
// and PyTorch's Python bindings (pybind11 with its tensor type casters,
// THPVariable). Each source includes the ATen operators it calls from
// <ATen/ops/NAME.h> itself.
//
// torch/extension.h would bring the whole C++ front-end as well (torch::nn,
// torch::optim, torch::data, serialisation), and <ATen/ATen.h> or
// <ATen/Functions.h> the declarations of all of ATen's two thousand
// operators; parsing those made up most of every compiler's time and memory.
#pragma once

// ATen's own headers then include single operators too (setup.py defines it
// for every source; this covers a source compiled on its own).
#ifndef AT_PER_OPERATOR_HEADERS
#define AT_PER_OPERATOR_HEADERS
#endif

#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/grad_mode.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

// torch::Tensor, torch::kFloat32, torch::zeros ... name ATen's types and
// operators, as in the C++ API.
namespace torch {
using namespace at;  // NOLINT
constexpr auto kInt8 = at::kChar;
constexpr auto kInt16 = at::kShort;
constexpr auto kInt32 = at::kInt;
constexpr auto kInt64 = at::kLong;
constexpr auto kFloat16 = at::kHalf;
constexpr auto kFloat32 = at::kFloat;
constexpr auto kFloat64 = at::kDouble;
}  // namespace torch
