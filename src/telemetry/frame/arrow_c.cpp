/*
 * Builds a pair of C structures, schema and array, that describe a frame without copying its
 * column data. `export_frame` makes one child pair per column through `export_column`, then fills
 * the two parents. Each structure's `private_data` points to a heap object that owns what its raw
 * pointers refer to. The release callbacks delete these objects, so every filled structure needs
 * its release called once.
 */
#include "telemetry/frame/arrow_c.h"

#include <memory>
#include <string>
#include <vector>

namespace telemetry::frame {

namespace {

// Backs one `ArrowSchema`. The C structure points into these strings and vectors, so they must not
// change once `fill_schema` has run.
struct SchemaData {
  std::string format;
  std::string name;
  std::vector<std::unique_ptr<ArrowSchema>> children;
  std::vector<ArrowSchema*> child_pointers;
};

// Backs one `ArrowArray`. The shared `column` keeps the buffers alive after the frame itself is
// gone.
struct ArrayData {
  std::shared_ptr<const ColumnData> column;  // null for the struct array
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrowArray>> children;
  std::vector<ArrowArray*> child_pointers;
};

void release_schema(ArrowSchema* schema) {
  auto* data = static_cast<SchemaData*>(schema->private_data);
  // A consumer may have moved a child out, leaving it released.
  for (ArrowSchema* child : data->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  // Deleted after the loop, since it owns the child structures the loop visits.
  delete data;
  // A null `release` is the interface's mark for a released structure. The structure itself
  // belongs to the caller and is not freed.
  schema->release = nullptr;
}

void release_array(ArrowArray* array) {
  auto* data = static_cast<ArrayData*>(array->private_data);
  for (ArrowArray* child : data->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete data;
  array->release = nullptr;
}

const char* format_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "l";
    case ColumnType::Float64: return "g";
    case ColumnType::String: return "U";
  }
  return "";
}

void fill_schema(ArrowSchema& schema, SchemaData* data, int64_t flags) {
  // Takes raw pointers into `data`, so the children must be complete first: a later push could
  // move the pointer array.
  schema = ArrowSchema{data->format.c_str(),
                       data->name.c_str(),
                       nullptr,
                       flags,
                       static_cast<int64_t>(data->child_pointers.size()),
                       data->child_pointers.empty() ? nullptr : data->child_pointers.data(),
                       nullptr,
                       &release_schema,
                       data};
}

void fill_array(ArrowArray& array, ArrayData* data, int64_t length, int64_t null_count) {
  array = ArrowArray{length,
                     null_count,
                     0,
                     static_cast<int64_t>(data->buffers.size()),
                     static_cast<int64_t>(data->child_pointers.size()),
                     data->buffers.data(),
                     data->child_pointers.empty() ? nullptr : data->child_pointers.data(),
                     nullptr,
                     &release_array,
                     data};
}

void export_column(const Column& column, ArrowSchema& schema, ArrowArray& array) {
  auto* schema_data = new SchemaData{format_of(column.data->type), column.name, {}, {}};
  fill_schema(schema, schema_data, ARROW_FLAG_NULLABLE);

  auto* array_data = new ArrayData{column.data, {}, {}, {}};
  const ColumnData& c = *column.data;
  // The interface allows a null validity buffer when there are no nulls.
  array_data->buffers.push_back(c.null_count == 0 ? nullptr : c.validity.data());
  switch (c.type) {
    case ColumnType::Int64: array_data->buffers.push_back(c.ints.data()); break;
    case ColumnType::Float64: array_data->buffers.push_back(c.floats.data()); break;
    case ColumnType::String:
      // Strings have three buffers in fixed order: validity, offsets, characters. The numeric
      // types have two, validity and values.
      array_data->buffers.push_back(c.offsets.data());
      array_data->buffers.push_back(c.chars.data());
      break;
  }
  fill_array(array, array_data, static_cast<int64_t>(c.length), static_cast<int64_t>(c.null_count));
}

}  // namespace

void export_frame(const Frame& frame, ArrowSchema& schema, ArrowArray& array) {
  auto* schema_data = new SchemaData{"+s", "", {}, {}};
  // A struct array has a validity buffer and no values of its own; the null entry says that no row
  // is null.
  auto* array_data = new ArrayData{nullptr, {nullptr}, {}, {}};
  for (const Column& column : frame.columns()) {
    schema_data->children.push_back(std::make_unique<ArrowSchema>());
    array_data->children.push_back(std::make_unique<ArrowArray>());
    export_column(column, *schema_data->children.back(), *array_data->children.back());
    schema_data->child_pointers.push_back(schema_data->children.back().get());
    array_data->child_pointers.push_back(array_data->children.back().get());
  }
  fill_schema(schema, schema_data, 0);
  fill_array(array, array_data, static_cast<int64_t>(frame.height()), 0);
}

}  // namespace telemetry::frame
