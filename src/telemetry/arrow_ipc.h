// A writer of Arrow IPC files of our own: the schema and one record batch of non-nullable
// columns of texts (Utf8, 32-bit offsets) and unsigned integers, without compression,
// dictionaries or metadata. The metadata is written as the format's flatbuffers directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "telemetry/output_file.h"

namespace telemetry::arrow_ipc {

// A text column in Arrow's layout: offsets (one more than rows) into the joined texts.
class Utf8Column {
 public:
  Utf8Column() : offsets_{0} {}
  void reserve(size_t rows) { offsets_.reserve(rows + 1); }
  // Fails when the texts of the column would pass 2^31 - 1 bytes.
  base::Result<void, base::Report> push(std::string_view text);

  const std::vector<int32_t>& offsets() const { return offsets_; }
  const std::string& data() const { return data_; }

 private:
  std::vector<int32_t> offsets_;
  std::string data_;
};

struct Column {
  std::string name;
  std::variant<Utf8Column, std::vector<uint32_t>, std::vector<uint64_t>> values;
};

// Writes the file: magic, schema, one record batch of `rows` rows, footer, magic. Every
// column holds `rows` values. The file is closed afterwards.
base::Result<void, base::Report> write_ipc_file(OutputFile file, const std::vector<Column>& columns, uint64_t rows);

}  // namespace telemetry::arrow_ipc
