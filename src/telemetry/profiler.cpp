/*
 * Builds a record for each span and hands it to an export pipeline when the span closes.
 * on_new_span attaches the record to the span's extensions, on_record and on_event add to it under
 * its mutex, and on_close moves the data out and passes it to the provider. Later callbacks pass
 * over a span that has no record, such as one begun during a pause. The profiler owns the provider
 * until shutdown but reaches it on close through a weak pointer, so a span ending late is dropped.
 */
#include "telemetry/profiler.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/once_cell.h"
#include "base/panic.h"
#include "telemetry/log_output.h"

namespace telemetry {

using base::log::Event;
using base::log::Fields;

// The mutex guards the attributes, the events and the closed flag, since threads may share a span.
// Child spans read the parent's ids without taking it.
struct TelemetryProfiler::RecordedSpan {
  std::mutex mutex;
  SpanData data;  // its ids are set at creation and never change
  bool closed = false;
};

namespace {

constexpr size_t kDefaultAttributeLimit = 128;

// At most this many attributes are kept per span: OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT when it
// holds a decimal number, else 128.
size_t attribute_limit() {
  // Read once per process, so a later change of the variable has no effect.
  static constinit base::OnceCell<size_t> limit;
  return limit.get_or_init([] {
    const char* text = std::getenv("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT");
    if (text == nullptr) return kDefaultAttributeLimit;
    const std::string_view view(text);
    size_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The number must span the whole text: "64k" and a value too large for size_t fall back to
    // 128, while "0" is accepted and keeps no attributes.
    return error == std::errc() && end == view.data() + view.size() ? value : kDefaultAttributeLimit;
  });
}

// Random ids, never 0.
uint64_t random_word() {
  // One generator per thread needs no lock. The thread number goes above the 32 bits that
  // random_device fills, so two threads get different seeds even if it gives both the same value.
  thread_local std::mt19937_64 generator(std::random_device{}() ^ (base::log::thread_number() << 32));
  uint64_t word = 0;
  while (word == 0) word = generator();
  return word;
}

// Flags, signed integers, floats and texts keep their kind; unsigned integers arrive as decimal
// text.
AttributeValue attribute_of(const base::log::FieldValue& value) {
  return std::visit(
      [&](const auto& v) -> AttributeValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> || std::is_same_v<V, double> ||
                      std::is_same_v<V, std::string>) {
          return v;
        } else {
          return base::log::field_text(value);
        }
      },
      value);
}

// A known key is overwritten in place, even when the list is full; only a new key is dropped at
// the limit.
void set_attribute(std::vector<KeyValue>& attributes, std::string_view key, AttributeValue value) {
  for (KeyValue& entry : attributes) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  if (attributes.size() < attribute_limit()) attributes.push_back(KeyValue{std::string(key), std::move(value)});
}

void set_fields(std::vector<KeyValue>& attributes, const Fields& fields) {
  for (const base::log::Field& field : fields) set_attribute(attributes, field.name, attribute_of(field.value));
}

// An event's fields are a list, not a map: a repeated name keeps each value in order, so that
// its readers can take the first.
std::vector<KeyValue> event_attributes(const Fields& fields) {
  std::vector<KeyValue> attributes;
  attributes.reserve(std::min(fields.size(), attribute_limit()));
  for (const base::log::Field& field : fields) {
    // The limit applies to each event's list separately. At a limit of 2, the fields a=1, a=2, b=3
    // keep both values of a and lose b.
    if (attributes.size() == attribute_limit()) break;
    attributes.push_back(KeyValue{std::string(field.name), attribute_of(field.value)});
  }
  return attributes;
}

SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::unique_ptr<TelemetryProfiler> TelemetryProfiler::create(std::unique_ptr<SpanExporter> exporter,
                                                             std::optional<BatchSettings> settings) {
  return std::unique_ptr<TelemetryProfiler>(
      new TelemetryProfiler(std::make_shared<TracerProvider>(std::move(exporter), settings)));
}

// weak_provider_ is declared before provider_ and so is initialised first, while the parameter
// still holds the pointer. With the members the other way round it would be made from an emptied
// one.
TelemetryProfiler::TelemetryProfiler(std::shared_ptr<TracerProvider> provider)
    : key_(base::log::new_extension_key()), weak_provider_(provider), provider_(std::move(provider)) {}

TelemetryProfiler::~TelemetryProfiler() { shutdown(); }

// The mutex keeps two callers from resetting the same pointer at once, and makes the second wait
// while the first tears the pipeline down.
void TelemetryProfiler::shutdown() {
  const std::lock_guard lock(provider_mutex_);
  provider_.reset();
}

// Each profiler looks under its own key, so several can keep records on the same span.
TelemetryProfiler::RecordedSpan* TelemetryProfiler::recorded(const base::log::SpanData& span) const {
  return span.extensions.find<RecordedSpan>(key_);
}

void TelemetryProfiler::on_new_span(const base::log::SpanData& span) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  auto record = std::make_unique<RecordedSpan>();
  SpanData& data = record->data;
  data.name = std::string(span.name);
  // A parent without a record counts as no parent, so the span then starts a trace of its own.
  const RecordedSpan* parent = span.parent ? recorded(*span.parent) : nullptr;
  if (parent != nullptr) {
    data.span_context.trace_id = parent->data.span_context.trace_id;
    data.parent_span_id = parent->data.span_context.span_id;
  } else {
    // Two words fill the upper and lower 64 bits; neither is 0, so the trace id is not 0 either.
    data.span_context.trace_id = (TraceId{random_word()} << 64) | random_word();
  }
  data.span_context.span_id = random_word();
  data.start_time = SystemTime(std::chrono::nanoseconds(span.created_unix_nanos));
  set_attribute(data.attributes, "thread.id", static_cast<int64_t>(base::log::thread_number()));
  if (const auto name = base::log::thread_name()) set_attribute(data.attributes, "thread.name", std::string(*name));
  // Comes after the thread attributes, which thus take the first places under the limit. A field
  // named "thread.id" replaces the value set above.
  set_fields(data.attributes, span.fields);
  // Attached last: until now no other callback can find the record, which is why it is filled
  // without its mutex.
  span.extensions.attach(key_, std::move(record));
}

void TelemetryProfiler::on_record(const base::log::SpanData& span, const Fields& values) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  RecordedSpan* record = recorded(span);
  if (record == nullptr) return;
  const std::lock_guard lock(record->mutex);
  set_fields(record->data.attributes, values);
}

void TelemetryProfiler::on_event(const Event& event) {
  if (!recording_.load(std::memory_order_relaxed) || event.span == nullptr) return;
  RecordedSpan* record = recorded(*event.span);
  if (record == nullptr) return;
  // Built before the lock is taken, so copying the texts does not hold up other threads on the
  // same span.
  SpanEvent recorded_event{event.message, now(), event_attributes(event.fields)};
  const std::lock_guard lock(record->mutex);
  record->data.events.push_back(std::move(recorded_event));
}

void TelemetryProfiler::on_close(const base::log::SpanData& span) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  RecordedSpan* record = recorded(span);
  if (record == nullptr) return;
  SpanData finished;
  {
    const std::lock_guard lock(record->mutex);
    // The data is moved out below, so a second close would export an emptied record.
    if (record->closed) return;
    record->closed = true;
    record->data.end_time = now();
    finished = std::move(record->data);
  }
  // Runs after the record's mutex is released, so slow export work does not block callbacks on it.
  // The locked pointer keeps the provider alive during the call; after shutdown it is null and the
  // span is dropped.
  if (const std::shared_ptr<TracerProvider> provider = weak_provider_.lock()) provider->on_end(std::move(finished));
}

DynamicLayerGuard::~DynamicLayerGuard() {
  // The guard is the only handle of its layer, so the layer is there to remove.
  (void)registry_->remove_layer(layer_id_);
}

void DynamicLayerGuard::set_recording(bool recording) {
  const std::shared_ptr<DynamicLayer> layer = registry_->get_layer(layer_id_);
  if (layer == nullptr) base::panic(fmt::format("dynamic layer {} is not registered", layer_id_));
  // Asks through a virtual method and not by a cast, so a layer that wraps a profiler can answer
  // for it.
  TelemetryProfiler* profiler = layer->profiler();
  if (profiler == nullptr) base::panic(fmt::format("dynamic layer {} holds no profiler", layer_id_));
  profiler->set_recording(recording);
}

base::Result<std::unique_ptr<DynamicLayerGuard>, RegistryError> enable(std::shared_ptr<DynamicRegistryLayer> registry,
                                                                       std::unique_ptr<DynamicLayer> layer) {
  auto id = registry->add_layer(std::move(layer));
  if (!id) return base::unexpected(std::move(id).error());
  return std::make_unique<DynamicLayerGuard>(std::move(registry), *id);
}

// Can install the process's subscriber stack as a side effect, because process_registry() does so
// at first use.
base::Result<std::unique_ptr<DynamicLayerGuard>, RegistryError> enable(std::unique_ptr<DynamicLayer> layer) {
  return enable(process_registry(), std::move(layer));
}

}  // namespace telemetry
