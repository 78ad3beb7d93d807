/*
 * Writes columns of strings and unsigned integers as an Arrow IPC file that holds one record
 * batch. The metadata is built as flatbuffers in memory, where each reference is left zero and
 * patched once its target has a position. The column data is gathered into a body first, because
 * the batch's metadata must state the place and length of each buffer in it. The parts then go out
 * in file order while the position is counted, so that the footer can point back to the batch. A
 * write error stops all further output and is returned when the file is closed.
 */
#include "telemetry/arrow_ipc.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace telemetry::arrow_ipc {

namespace {

// Enumerations of the format's schema.
constexpr int16_t kMetadataV5 = 4;
// This and the three constants below are union tags fixed by the Arrow format. Each is stored in a
// field of its own next to the reference to the table it describes.
constexpr uint8_t kTypeInt = 2;
constexpr uint8_t kTypeUtf8 = 5;
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderRecordBatch = 3;
// Precedes the length of every encapsulated message; followed by a zero length it ends the stream.
constexpr uint32_t kContinuation = 0xFFFFFFFF;
constexpr std::string_view kMagic = "ARROW1";

// A flatbuffer written front to back: every object lies after the offsets that point to it,
// each table right after its vtable, every scalar aligned to its size.
class FlatWriter {
 public:
  // A scalar field of a table, or (with `offset`) a reference patched once its target is
  // written.
  struct Field {
    // The field's index in the vtable. Slots may be skipped; a skipped one reads as absent and
    // takes the schema's default.
    uint16_t slot;
    // Also the field's alignment, so it must be 1, 2, 4 or 8, and 4 for a reference.
    uint8_t size;
    uint64_t value = 0;
    bool offset = false;
  };

  FlatWriter() { put<uint32_t>(0); }  // the root offset

  // Moves the buffer out, so the writer is spent afterwards. The padding counts towards the
  // metadata length, which keeps whatever follows the message aligned.
  std::vector<uint8_t> finish(size_t align) {
    pad(align);
    return std::move(bytes_);
  }

  void set_root(size_t table) { link(0, table); }

  // Writes a table; returns its position and, per field in the order given, where the field
  // lies (for link).
  size_t table(std::span<const Field> fields, std::vector<size_t>& places) {
    // The vtable must reach the highest slot used: slots 0, 1, 2, 3 and 5 need six entries, with
    // entry 4 left at zero.
    uint16_t slots = 0;
    for (const Field& field : fields) slots = std::max<uint16_t>(slots, field.slot + 1);
    // Layout after the table's vtable reference: wider fields first, each aligned.
    std::vector<size_t> order(fields.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fields[a].size > fields[b].size; });
    std::vector<uint16_t> at(fields.size());
    // The first four bytes hold the reference to the vtable. Fields of 2, 1, 4 and 8 bytes are
    // laid out widest first: the 8 at offset 8, the 4 at 16, the 2 at 20 and the 1 at 22. They end
    // at 23, so the table takes 24 bytes.
    size_t end = 4;
    for (size_t i : order) {
      end = (end + fields[i].size - 1) / fields[i].size * fields[i].size;
      at[i] = static_cast<uint16_t>(end);
      end += fields[i].size;
    }
    const size_t table_size = (end + 3) / 4 * 4;

    pad(2);
    const size_t vtable = bytes_.size();
    // The vtable opens with its own size in bytes, two 16-bit words plus one per slot, and then
    // the table's size.
    put<uint16_t>(static_cast<uint16_t>(4 + 2 * slots));
    put<uint16_t>(static_cast<uint16_t>(table_size));
    std::vector<uint16_t> slot_offsets(slots, 0);
    for (size_t i = 0; i < fields.size(); ++i) slot_offsets[fields[i].slot] = at[i];
    for (uint16_t offset : slot_offsets) put<uint16_t>(offset);

    // Offsets inside the table are aligned relative to its start, so the start itself must be a
    // multiple of 8 for 64-bit fields to be aligned in the buffer.
    pad(8);
    const size_t start = bytes_.size();
    bytes_.resize(start + table_size, 0);
    // The distance is counted backwards from the table to its vtable, and is positive because the
    // vtable comes first.
    patch<int32_t>(start, static_cast<int32_t>(start - vtable));
    places.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t place = start + at[i];
      // Places follow the caller's order of fields, not the sorted layout, so places[i] always
      // belongs to fields[i].
      places.push_back(place);
      if (fields[i].offset) continue;
      for (uint8_t b = 0; b < fields[i].size; ++b) bytes_[place + b] = static_cast<uint8_t>(fields[i].value >> (8 * b));
    }
    return start;
  }

  // The length leaves out the closing zero byte, which flatbuffers require after the text.
  size_t string(std::string_view text) {
    pad(4);
    const size_t start = bytes_.size();
    put<uint32_t>(static_cast<uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return start;
  }

  // A vector of references; returns its position and the places of its elements.
  size_t offsets(size_t count, std::vector<size_t>& places) {
    pad(4);
    const size_t start = bytes_.size();
    put<uint32_t>(static_cast<uint32_t>(count));
    places.clear();
    for (size_t i = 0; i < count; ++i) {
      places.push_back(bytes_.size());
      put<uint32_t>(0);
    }
    return start;
  }

  // A vector of structs of 64-bit words, each struct `words` long.
  size_t structs(std::span<const uint64_t> all_words, size_t words) {
    while ((bytes_.size() + 4) % 8 != 0) bytes_.push_back(0);
    // The loop above pads so that the words after the 4-byte count are aligned to 8, not the count
    // itself: from size 16 it pads to 20, and the first word lies at 24.
    const size_t start = bytes_.size();
    // Counts structs, not words: six words at two per struct give 3.
    put<uint32_t>(static_cast<uint32_t>(words == 0 ? 0 : all_words.size() / words));
    for (uint64_t word : all_words) put<uint64_t>(word);
    return start;
  }

  // Points the reference at `place` to `target`, which lies after it.
  void link(size_t place, size_t target) { patch<uint32_t>(place, static_cast<uint32_t>(target - place)); }

 private:
  template <class T>
  void put(T value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    patch<T>(at, value);
  }
  // Writes the low bytes first whatever the host's byte order. The bytes must already exist, as
  // this never grows the buffer.
  template <class T>
  void patch(size_t at, T value) {
    for (size_t b = 0; b < sizeof(T); ++b)
      bytes_[at + b] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * b));
  }
  void pad(size_t align) {
    while (bytes_.size() % align != 0) bytes_.push_back(0);
  }

  // Objects are known by their index in here, not by pointer, since growing the vector may move
  // its storage.
  std::vector<uint8_t> bytes_;
};

using Field = FlatWriter::Field;

struct TypeOf {
  uint8_t kind;
  int32_t bit_width;  // integers
};

// The visitor has no catch-all, so a new kind of column doesn't compile until its type is given
// here.
TypeOf type_of(const Column& column) {
  struct Visit {
    TypeOf operator()(const Utf8Column&) const { return {kTypeUtf8, 0}; }
    TypeOf operator()(const std::vector<uint32_t>&) const { return {kTypeInt, 32}; }
    TypeOf operator()(const std::vector<uint64_t>&) const { return {kTypeInt, 64}; }
  };
  return std::visit(Visit{}, column.values);
}

// Schema { fields: [Field { name, nullable: false, type, children: [] }] }.
size_t write_schema(FlatWriter& out, const std::vector<Column>& columns) {
  // Slot 0 of the schema, the byte order, is left out and so defaults to little-endian.
  std::vector<size_t> places;
  const Field schema_fields[] = {{1, 4, 0, true}};
  const size_t schema = out.table(schema_fields, places);
  std::vector<size_t> elements;
  out.link(places[0], out.offsets(columns.size(), elements));
  for (size_t i = 0; i < columns.size(); ++i) {
    const TypeOf type = type_of(columns[i]);
    const Field field_fields[] = {{0, 4, 0, true}, {1, 1, 0}, {2, 1, type.kind}, {3, 4, 0, true}, {5, 4, 0, true}};
    // Each table needs its own list of places: table() clears the one it is given, and the places
    // in `elements` are still needed by later columns.
    std::vector<size_t> field_places;
    out.link(elements[i], out.table(field_fields, field_places));
    out.link(field_places[0], out.string(columns[i].name));
    std::vector<size_t> type_places;
    if (type.kind == kTypeInt) {
      // The second field marks the integer as unsigned.
      const Field int_fields[] = {{0, 4, static_cast<uint64_t>(type.bit_width)}, {1, 1, 0}};
      out.link(field_places[3], out.table(int_fields, type_places));
    } else {
      // A string type has no fields, but the union still needs a table to refer to.
      out.link(field_places[3], out.table({}, type_places));
    }
    std::vector<size_t> no_children;
    out.link(field_places[4], out.offsets(0, no_children));
  }
  return schema;
}

std::vector<uint8_t> schema_message(const std::vector<Column>& columns) {
  FlatWriter out;
  std::vector<size_t> places;
  const Field fields[] = {{0, 2, kMetadataV5}, {1, 1, kHeaderSchema}, {2, 4, 0, true}, {3, 8, 0}};
  const size_t message = out.table(fields, places);
  out.set_root(message);
  out.link(places[2], write_schema(out, columns));
  return out.finish(8);
}

struct Body {
  std::string bytes;
  // Offsets count from the start of the body. A reader matches buffers to columns by order alone,
  // so the order here must follow the schema.
  std::vector<uint64_t> buffers;  // offset, length pairs
};

// Records the true length but pads the body to a multiple of 8. A 12-byte buffer at offset 0 is
// listed as length 12, and the next one starts at 16.
void add_buffer(Body& body, const void* data, size_t length) {
  body.buffers.push_back(body.bytes.size());
  body.buffers.push_back(length);
  body.bytes.append(static_cast<const char*>(data), length);
  body.bytes.resize((body.bytes.size() + 7) / 8 * 8, '\0');
}

// A string column gives three buffers (validity, offsets, text) and an integer column two
// (validity, values). The validity entry must be listed even though it is empty.
Body body_of(const std::vector<Column>& columns) {
  Body body;
  for (const Column& column : columns) {
    add_buffer(body, nullptr, 0);  // no validity bitmap: every value is present
    std::visit(
        [&](const auto& values) {
          using V = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<V, Utf8Column>) {
            add_buffer(body, values.offsets().data(), values.offsets().size() * sizeof(int32_t));
            add_buffer(body, values.data().data(), values.data().size());
          } else {
            add_buffer(body, values.data(), values.size() * sizeof(typename V::value_type));
          }
        },
        column.values);
  }
  return body;
}

std::vector<uint8_t> record_batch_message(const std::vector<Column>& columns, uint64_t rows, const Body& body) {
  FlatWriter out;
  std::vector<size_t> places;
  const Field fields[] = {{0, 2, kMetadataV5}, {1, 1, kHeaderRecordBatch}, {2, 4, 0, true}, {3, 8, body.bytes.size()}};
  out.set_root(out.table(fields, places));
  std::vector<size_t> batch_places;
  const Field batch_fields[] = {{0, 8, rows}, {1, 4, 0, true}, {2, 4, 0, true}};
  out.link(places[2], out.table(batch_fields, batch_places));
  // One pair per column: its number of values and its number of nulls.
  std::vector<uint64_t> nodes;
  for (size_t i = 0; i < columns.size(); ++i) {
    nodes.push_back(rows);
    nodes.push_back(0);  // null count
  }
  out.link(batch_places[1], out.structs(nodes, 2));
  out.link(batch_places[2], out.structs(body.buffers, 2));
  return out.finish(8);
}

struct Block {
  uint64_t offset;
  uint64_t metadata_length;
  uint64_t body_length;
};

// Repeats the schema and locates the batch, so a reader can start from the end of the file. The
// dictionary list is present but empty.
std::vector<uint8_t> footer(const std::vector<Column>& columns, const Block& batch) {
  FlatWriter out;
  std::vector<size_t> places;
  const Field fields[] = {{0, 2, kMetadataV5}, {1, 4, 0, true}, {2, 4, 0, true}, {3, 4, 0, true}};
  out.set_root(out.table(fields, places));
  out.link(places[1], write_schema(out, columns));
  out.link(places[2], out.structs({}, 3));
  // Block { offset: long, metaDataLength: int (padded to 8 bytes), bodyLength: long }.
  const uint64_t block[] = {batch.offset, batch.metadata_length, batch.body_length};
  // The 32-bit length and its four padding bytes are written as one 64-bit word, which gives the
  // same bytes in little-endian order.
  out.link(places[3], out.structs(block, 3));
  return out.finish(8);
}

// A view, not a copy: the vector must outlive its use.
std::string_view bytes_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
std::string little_endian(T value) {
  std::string out(sizeof(T), '\0');
  for (size_t b = 0; b < sizeof(T); ++b) out[b] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * b));
  return out;
}

// Writes the file's parts in order; after the first failure it writes nothing more and keeps
// that failure.
class FileWriter {
 public:
  explicit FileWriter(OutputFile& file) : file_(file) {}
  void write(std::string_view bytes) {
    if (error_) return;
    if (auto written = file_.write(bytes); !written) {
      error_ = std::move(written).error();
      return;
    }
    position_ += bytes.size();
  }
  // An encapsulated message: continuation, length, metadata; returns its length.
  uint64_t message(const std::vector<uint8_t>& metadata) {
    // The stated length covers the metadata only, while the returned one adds these 8 bytes, as
    // the footer's block needs.
    write(little_endian(kContinuation) + little_endian(static_cast<int32_t>(metadata.size())));
    write(bytes_of(metadata));
    return 8 + metadata.size();
  }
  // Closes the file even after a failed write, and reports that earlier failure in preference to
  // one from closing.
  base::Result<void, base::Report> close() {
    auto closed = file_.close();
    if (error_) return base::unexpected(base::Report(*error_));
    if (!closed) return base::unexpected(base::Report(closed.error()));
    return {};
  }
  uint64_t position() const { return position_; }

 private:
  OutputFile& file_;
  uint64_t position_ = 0;
  std::optional<base::IoError> error_;
};

}  // namespace

// Each offset marks the end of its value, so an empty text repeats the one before. The limit is
// tested before anything changes, by subtraction so that the sum can't overflow, and a refused
// text leaves the column as it was.
base::Result<void, base::Report> Utf8Column::push(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - data_.size()) {
    return base::unexpected(base::Report("offset overflow"));
  }
  data_ += text;
  offsets_.push_back(static_cast<int32_t>(data_.size()));
  return {};
}

// Every column must hold exactly `rows` values; the count is written as given and isn't checked
// here.
base::Result<void, base::Report> write_ipc_file(OutputFile file, const std::vector<Column>& columns, uint64_t rows) {
  FileWriter out(file);
  // Two zero bytes bring the six of the magic to 8, so that the first message starts aligned.
  out.write(std::string(kMagic) + std::string(2, '\0'));
  out.message(schema_message(columns));
  const Body body = body_of(columns);
  // Taken before the message is written, because the footer needs the place where the batch
  // begins.
  const uint64_t batch_offset = out.position();
  const uint64_t metadata_length = out.message(record_batch_message(columns, rows, body));
  out.write(body.bytes);
  out.write(little_endian(kContinuation) + little_endian(int32_t{0}));
  const std::vector<uint8_t> footer_bytes = footer(columns, Block{batch_offset, metadata_length, body.bytes.size()});
  out.write(bytes_of(footer_bytes));
  // The footer's length comes after it, just before the closing magic, so that a reader can find
  // the footer from the last ten bytes.
  out.write(little_endian(static_cast<int32_t>(footer_bytes.size())) + std::string(kMagic));
  return out.close();
}

}  // namespace telemetry::arrow_ipc
