// Optimizer factory: turns the training script's optimizer settings into a
// torch.optim optimizer with one named parameter group per trainable parameter
// (explicit pattern groups, optional layer-wise decay) or one plain group.
//
// Settings, rates and parameters stay Python objects throughout: the report
// prints them with str(), so a configured 0.0005 shows as 0.0005 and a decayed
// rate is exactly the float Python arithmetic gives. Settings are read at the
// moment each one is needed, so a missing key fails after the same report lines.
#include "common/torch_api.h"

#include <algorithm>
#include <string>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace kelvane __attribute__((visibility("hidden"))) {
namespace py = pybind11;
using namespace pybind11::literals;
namespace tc = tessarin_common;

// torch is a global name of this module, read at call time.
py::object optim() { return tc::module_attr("torch").attr("optim"); }

// Depth of a parameter in the module tree: the dots of its dotted name.
long depth_of(const py::handle& name) {
  std::string s = py::str(name).cast<std::string>();
  return static_cast<long>(std::count(s.begin(), s.end(), '.'));
}

// lr * decay_rate ** depth, with the depth counted from the parameter's name;
// evaluated in Python's order (the power first). Both settings must be
// numbers: a TypeError naming the key rather than an error from inside the
// arithmetic, or a string repeated by `*`.
py::object decayed(const py::object& lr, const py::object& decay_rate, const py::handle& name) {
  py::object factor = tc::py_pow(tc::number_setting(decay_rate, "decay_rate"), py::int_(depth_of(name)));
  return tc::number_setting(lr, "lr") * factor;
}

py::dict parameter_group(py::object params, py::object lr, py::object name) {
  py::dict group;
  group["params"] = std::move(params);
  group["lr"] = std::move(lr);
  group["name"] = std::move(name);
  return group;
}

// Explicit groups matched by name patterns; the first group whose patterns
// match a parameter takes it, the rest fall into a default group at base_lr.
void explicit_groups(py::handle model, py::handle param_groups_config,
                     const py::object& base_lr, py::list& parameter_groups) {
  tc::print("├── Parameter Groups:");
  py::set assigned_params;

  for (py::handle group_cfg : param_groups_config) {
    py::list group_params;
    py::object group_lr = tc::get_or(group_cfg, "lr", base_lr);
    py::object patterns = tc::required(group_cfg, "patterns");

    tc::print("│   ├── Group: " + tc::str(tc::required(group_cfg, "name")));
    tc::print("│   │   ├── LR: " + tc::str(group_lr));
    tc::print("│   │   └── Patterns: " + tc::str(patterns));

    bool use_layer_decay = tc::truthy(tc::get_or(tc::get_or(group_cfg, "layer_decay", py::dict()),
                                             "enabled", py::bool_(false)));
    py::object decay_rate =
        tc::get_or(tc::get_or(group_cfg, "layer_decay", py::dict()), "decay_rate", py::float_(1.0));

    for (py::handle item : model.attr("named_parameters")()) {
      py::tuple pair = tc::unpack(item, 2);
      py::object name = pair[0], param = pair[1];
      if (!tc::truthy(param.attr("requires_grad"))) continue;

      bool matched = false;
      for (py::handle pattern : patterns) {
        if (tc::contains(name, pattern)) {
          matched = true;
          break;
        }
      }
      if (!matched || assigned_params.contains(name)) continue;
      assigned_params.add(name);

      py::object actual_lr = group_lr;
      if (use_layer_decay) actual_lr = decayed(group_lr, decay_rate, name);
      group_params.append(parameter_group(param, actual_lr, name));
    }
    for (py::handle g : group_params) parameter_groups.append(g);
  }

  py::list remaining_params;
  for (py::handle item : model.attr("named_parameters")()) {
    py::tuple pair = tc::unpack(item, 2);
    py::object name = pair[0], param = pair[1];
    if (tc::truthy(param.attr("requires_grad")) && !assigned_params.contains(name))
      remaining_params.append(parameter_group(param, base_lr, name));
  }
  if (py::len(remaining_params) > 0) {
    tc::print("│   └── Default Group (unmatched parameters)");
    for (py::handle g : remaining_params) parameter_groups.append(g);
  }
}

// Layer-wise decay over the whole model: deeper parameters start lower.
void global_decay(py::handle model, py::handle opt_config, py::list& parameter_groups) {
  py::object base_lr = tc::required(opt_config, "lr");
  py::object decay_rate = tc::required(tc::required(opt_config, "layer_decay"), "decay_rate");
  tc::print("├── Layer-wise Decay: Enabled");
  tc::print("│   └── Decay Rate: " + tc::str(decay_rate));

  py::dict layer_lrs;
  for (py::handle item : model.attr("named_parameters")()) {
    py::tuple pair = tc::unpack(item, 2);
    py::object name = pair[0], param = pair[1];
    if (!tc::truthy(param.attr("requires_grad"))) continue;
    py::object actual_lr = decayed(base_lr, decay_rate, name);
    layer_lrs[name] = actual_lr;
    parameter_groups.append(parameter_group(param, actual_lr, py::str("model.") + py::str(name)));
  }

  // A short sample is enough to see the decay at work.
  tc::print("├── Layer Learning Rates (sample):");
  size_t i = 0;
  for (auto kv : layer_lrs) {
    if (i < 3) {
      tc::print("│   ├── " + tc::str(kv.first) + ": " + tc::format(kv.second, ".6f"));
    } else if (i == 3) {
      tc::print("│   └── ... (" + std::to_string(py::len(layer_lrs) - 3) + " more layers)");
    } else {
      break;
    }
    ++i;
  }
}

// Prints the kind block, each value read from the kind's settings as its line
// is printed, then builds the optimizer with values read afresh.
py::object build_optimizer(const std::string& kind, py::handle opt_config, const py::list& parameter_groups) {
  py::object cls;
  if (kind == "sgd") {
    tc::print("└── SGD Specific:");
    tc::print("    ├── Momentum: " + tc::str(tc::required(tc::required(opt_config, "sgd"), "momentum")));
    tc::print("    ├── Nesterov: " + tc::str(tc::required(tc::required(opt_config, "sgd"), "nesterov")));
    tc::print("    └── Dampening: " + tc::str(tc::required(tc::required(opt_config, "sgd"), "dampening")));
    // Keyword values are read in the order Python evaluates them.
    py::object sgd = tc::required(opt_config, "sgd");
    py::object momentum = tc::required(sgd, "momentum");
    py::object weight_decay = tc::required(opt_config, "weight_decay");
    py::object nesterov = tc::required(sgd, "nesterov");
    py::object dampening = tc::required(sgd, "dampening");
    return optim().attr("SGD")(parameter_groups, "momentum"_a = momentum, "weight_decay"_a = weight_decay,
                               "nesterov"_a = nesterov, "dampening"_a = dampening);
  }
  const char* block = kind == "adam" ? "adam" : "adamw";
  tc::print(kind == "adam" ? "└── Adam Specific:" : "└── AdamW Specific:");
  tc::print("    ├── Betas: " + tc::str(tc::required(tc::required(opt_config, block), "betas")));
  tc::print("    ├── Epsilon: " + tc::str(tc::required(tc::required(opt_config, block), "eps")));
  tc::print("    └── AMSGrad: " + tc::str(tc::required(tc::required(opt_config, block), "amsgrad")));
  py::object settings = tc::required(opt_config, block);
  py::object betas = tc::required(settings, "betas");
  py::object eps = tc::required(settings, "eps");
  py::object weight_decay = tc::required(opt_config, "weight_decay");
  py::object amsgrad = tc::required(settings, "amsgrad");
  return optim().attr(kind == "adam" ? "Adam" : "AdamW")(parameter_groups, "betas"_a = betas, "eps"_a = eps,
                                                          "weight_decay"_a = weight_decay, "amsgrad"_a = amsgrad);
}

py::object make_optimizer(py::object model, py::object opt_config) {
  py::object opt_name = tc::required(opt_config, "name").attr("lower")();
  py::object base_lr = tc::required(opt_config, "lr");

  tc::print("\n🔧 Configuring Optimizer:");
  tc::print("├── Type: " + tc::str(opt_name.attr("upper")()));
  tc::print("├── Base LR: " + tc::str(base_lr));
  tc::print("├── Weight Decay: " + tc::str(tc::required(opt_config, "weight_decay")));

  py::list parameter_groups;
  py::object param_groups_config = tc::get_or(opt_config, "param_groups", py::list());

  if (tc::truthy(param_groups_config)) {
    explicit_groups(model, param_groups_config, base_lr, parameter_groups);
  } else if (tc::truthy(tc::get_or(tc::get_or(opt_config, "layer_decay", py::dict()), "enabled",
                               py::bool_(false)))) {
    global_decay(model, opt_config, parameter_groups);
  } else {
    tc::print("├── Layer-wise Decay: Disabled");
    // Every parameter, frozen ones included: the optimizer skips those
    // without gradients, and they start moving if unfrozen later.
    py::object params = model.attr("parameters")();
    py::object lr = tc::required(opt_config, "lr");
    parameter_groups.append(parameter_group(params, lr, py::str("model")));
  }

  for (const char* kind : {"sgd", "adam", "adamw"}) {
    if (opt_name.equal(py::str(kind))) return build_optimizer(kind, opt_config, parameter_groups);
  }
  tc::value_error("Unsupported optimizer: " + tc::str(opt_name));
}

}  // namespace kelvane

PYBIND11_MODULE(kelvane, m) {
  namespace tc = tessarin_common;
  tc::bind_module(m);
  m.attr("torch") = py::module_::import("torch");

  tc::def_function(m, "kelvane", &kelvane::make_optimizer, py::arg("model"), py::arg("opt_config"),
        "Create optimizer with flexible parameter grouping and learning rates.\n"
        "\n"
        "Supports:\n"
        "- Layer-wise learning rate decay within groups\n"
        "- Different learning rates for different parameter groups\n"
        "- Custom parameter group matching by name patterns\n"
        "\n"
        "Args:\n"
        "    model: module offering named_parameters() and parameters()\n"
        "    opt_config: optimizer settings (name, lr, weight_decay, optional\n"
        "        param_groups or layer_decay, and the block of the chosen kind:\n"
        "        sgd, adam or adamw)\n"
        "\n"
        "Returns:\n"
        "    torch.optim.SGD, torch.optim.Adam or torch.optim.AdamW\n");
}
