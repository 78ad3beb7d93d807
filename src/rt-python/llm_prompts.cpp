#include "rt-python/llm_prompts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/arith.h"
#include "rt-python/llm_errors.h"
#include "rt-python/py_readers.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

// A sequence that is not a `str`.
bool is_row_sequence(nb::handle value) { return PySequence_Check(value.ptr()) != 0 && !PyUnicode_Check(value.ptr()); }

// The integer of `value` through the index protocol, when it lies in [low, high].
std::optional<std::int64_t> index_in(nb::handle value, std::int64_t low, std::int64_t high) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (number == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0 || number < low || number > high) return std::nullopt;
  return number;
}

// A Python bool or a numpy boolean scalar.
std::optional<std::int64_t> strict_bool(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1 : 0;
  const std::string_view type = Py_TYPE(value.ptr())->tp_name;
  if (type != "numpy.bool" && type != "numpy.bool_") return std::nullopt;
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth;
}

using ElementReader = std::optional<std::int64_t> (*)(nb::handle);

std::optional<std::int64_t> i32_element(nb::handle value) { return index_in(value, INT32_MIN, INT32_MAX); }
std::optional<std::int64_t> u8_element(nb::handle value) { return index_in(value, 0, 255); }

// How far past the positions a row is read before it is refused as too long. A row a little
// too long reads whole, so that the request's other refusals keep their order (the sampling
// parameters', the mask's); only a row of absurd length is cut short.
constexpr std::uint64_t kReadPastPositions = std::uint64_t{1} << 16;

// The elements of one flat sequence, or none when one does not read. A sequence longer than
// `max_length` by more than kReadPastPositions is refused once it is read that far: a length
// that tells more elements than there are still makes a malformed row, and no more than that
// many elements are ever read.
std::optional<std::vector<std::int64_t>> read_row(nb::handle row, ElementReader element, std::uint64_t max_length) {
  const std::uint64_t read_limit = base::saturating_add(max_length, kReadPastPositions);
  if (!is_row_sequence(row)) return std::nullopt;
  const Py_ssize_t length = PySequence_Size(row.ptr());
  if (length < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::int64_t> values;
  values.reserve(std::min(static_cast<std::size_t>(length), kMaxReservedItems));
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* item = PySequence_GetItem(row.ptr(), i);
    if (item == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    const nb::object held = nb::steal(item);
    const std::optional<std::int64_t> value = element(held);
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (values.size() > read_limit) {
      raise_generator_error(generator::generator_error::UnsupportedInput{
          prompt_too_long_text(max_length, static_cast<std::uint64_t>(length))});
    }
  }
  return values;
}

struct Rows {
  std::vector<std::vector<std::int64_t>> rows;
  bool batched = false;
};

// Steps of one reading: the attribute, then a batch, else one flat row, then the length check.
Rows read_rows(nb::handle inputs, const char* name, const char* type_word, ElementReader element,
               std::uint64_t max_length = std::numeric_limits<std::uint64_t>::max()) {
  const nb::object value = inputs.attr(name);
  Rows read;
  std::optional<std::vector<std::vector<std::int64_t>>> batch;
  if (is_row_sequence(value)) {
    batch.emplace();
    const Py_ssize_t length = PySequence_Size(value.ptr());
    if (length < 0) {
      PyErr_Clear();
      batch.reset();
    }
    for (Py_ssize_t i = 0; batch && i < length; ++i) {
      PyObject* item = PySequence_GetItem(value.ptr(), i);
      if (item == nullptr) {
        PyErr_Clear();
        batch.reset();
        break;
      }
      const nb::object held = nb::steal(item);
      std::optional<std::vector<std::int64_t>> row = read_row(held, element, max_length);
      if (!row) {
        batch.reset();
        break;
      }
      batch->push_back(std::move(*row));
    }
  }
  if (batch) {
    read.rows = std::move(*batch);
    read.batched = true;
  } else if (std::optional<std::vector<std::int64_t>> row = read_row(value, element, max_length)) {
    read.rows.push_back(std::move(*row));
  } else {
    raise(PyExc_ValueError,
          fmt::format("{} must be Sequence[Sequence[{}]] or Sequence[{}]", name, type_word, type_word));
  }
  if (read.batched && read.rows.empty()) raise(PyExc_ValueError, fmt::format("{} holds no prompt", name));
  for (const std::vector<std::int64_t>& row : read.rows) {
    if (row.size() != read.rows.front().size()) {
      raise(PyExc_ValueError, fmt::format("use the same length of {} in a batch", name));
    }
  }
  return read;
}

std::vector<std::vector<bool>> mask_of(const Rows& read) {
  std::vector<std::vector<bool>> mask;
  for (const std::vector<std::int64_t>& row : read.rows) {
    std::vector<bool>& out = mask.emplace_back(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) out[i] = row[i] != 0;
  }
  return mask;
}

}  // namespace

std::string prompt_too_long_text(std::uint64_t bound, std::uint64_t length) {
  return fmt::format("input sequence too long - max: {}, received: {}", bound, length);
}

TokenBatch extract_token_batch(nb::handle inputs, const char* name, std::uint64_t max_cols) {
  const Rows read = read_rows(inputs, name, "int", &i32_element, max_cols);
  const std::uint64_t cols = read.rows.front().size();
  std::vector<std::int32_t> values;
  values.reserve(read.rows.size() * cols);
  for (const std::vector<std::int64_t>& row : read.rows) {
    for (const std::int64_t value : row) values.push_back(static_cast<std::int32_t>(value));
  }
  return TokenBatch{generator::I32Matrix(read.rows.size(), cols, std::move(values)), read.batched};
}

std::vector<std::vector<bool>> extract_attention_mask(nb::handle inputs) {
  try {
    return mask_of(read_rows(inputs, "attention_mask", "bool", &strict_bool));
  } catch (nb::python_error&) {
    PyErr_Clear();
  }
  return mask_of(read_rows(inputs, "attention_mask", "bool", &u8_element));
}

void check_row_count(const char* name, std::uint64_t rows, std::uint64_t prompts) {
  if (rows < prompts) raise(PyExc_ValueError, fmt::format("{} has {} rows but input_ids has {}", name, rows, prompts));
}

}  // namespace rt_python
