// The YAML form of a configuration record: one mapping whose keys are the field names.
// `version` is a sequence of three integers, every other value an integer of the field's
// width; keys that name no field are ignored; the keys from `int_acc_width` on may be left
// out and then take their defaults.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "npu-config/config.h"
#include "npu-config/yaml_read_error.h"

namespace npu_config {

// Reads a document directly as a record; a key given twice fails.
base::Result<Config, YamlReadError> read_config_yaml(std::string_view text);

// The written form: all 53 keys in declaration order, block style.
std::string write_config_yaml(const Config& config);

}  // namespace npu_config
