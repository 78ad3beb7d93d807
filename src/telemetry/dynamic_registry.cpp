/*
 * Carries events and span calls from the subscriber interface to the layers through dispatch,
 * which walks the list returned by snapshot and calls the layers that the record's mask selects.
 * Span calls take their mask from the route that on_span_new attaches to the span, and Filtered
 * reads its verdict from the same route. Writers copy the current list under layer_ids_mutex_,
 * change the copy and hand it to publish; a list is not changed once published. Filter ids have a
 * mutex of their own, so a layer can take them while it registers.
 */
#include "telemetry/dynamic_registry.h"

#include <algorithm>

#include "base/overloaded.h"
#include "base/panic.h"
#include "telemetry/profiler.h"

namespace telemetry {

using base::log::Event;
using base::log::Fields;

// Holding a snapshot keeps its layers alive. A removed layer therefore lives on until the last
// walk, thread cache or get_layer caller holding it lets go, so its destructor can run late and on
// another thread than the one that removed it.
struct DynamicRegistryLayer::Snapshot {
  struct Entry {
    LayerId id;
    std::shared_ptr<DynamicLayer> layer;
  };
  std::vector<Entry> entries;  // ascending ids
};

// What a span carries for the registry when it differs from the default: every layer
// selected, no filter rejecting it.
struct DynamicRegistryLayer::SpanRoute {
  TargetMask targets = kAllLayers;
  // The union of what the filters of all layers answered; a set bit is the FilterId of a filter
  // that said no.
  uint64_t rejected_filters = 0;
};

namespace {

// The snapshot a thread last saw, so that dispatching costs one version load while the
// layers are unchanged. `depth` counts walks in progress on the thread: a record emitted
// from inside a layer keeps the snapshot being walked.
struct SnapshotCache {
  uint64_t registry = 0;
  uint64_t version = 0;
  std::shared_ptr<const DynamicRegistryLayer::Snapshot> snapshot;
  int depth = 0;
};
thread_local SnapshotCache t_cache;

// Counts the walk out again on every way out of the scope, an exception included. A count left too
// high would keep the thread on its cached snapshot for good.
struct DepthGuard {
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  int& depth_;
};

// The bound on the id comes before the shift, as shifting a 128-bit value by 128 or more is
// undefined. Mask 5 (binary 101) selects ids 0 and 2; mask 0 selects no layer.
bool selects(TargetMask mask, LayerId id) {
  return mask == kAllLayers || (id < kMaxDynamicLayers && ((mask >> id) & 1) != 0);
}

// The mask given by a record's "target_layers" field of an unsigned kind; all layers when it
// has none. Fields of that name of other kinds are ignored; a second mask is a broken
// invariant of the record's producer.
TargetMask target_mask(const Fields& fields) {
  std::optional<TargetMask> mask;
  for (const base::log::Field& field : fields) {
    if (field.name != "target_layers") continue;
    std::optional<TargetMask> given;
    // A 64-bit mask is widened with zeros, so it cannot reach ids 64 to 127: 64 ones select ids 0
    // to 63 and are not equal to kAllLayers, which has 128 ones.
    if (const auto* narrow = std::get_if<uint64_t>(&field.value)) given = *narrow;
    if (const auto* wide = std::get_if<unsigned __int128>(&field.value)) given = *wide;
    if (!given) continue;
    if (mask) base::panic("a record carries the field `target_layers` twice");
    mask = given;
  }
  return mask.value_or(kAllLayers);
}

}  // namespace

fmt::appender format_display(fmt::appender out, const RegistryError& error) {
  namespace e = registry_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::TooManyLayers&) const {
      return fmt::format_to(out, "dynamic layers should not be more than {}", kMaxDynamicLayers);
    }
    fmt::appender operator()(const e::TooManyFilters&) const {
      return fmt::format_to(out, "filter IDs should not be greater than {}", kMaxFilterIds);
    }
    fmt::appender operator()(const e::NotRegistered& v) const {
      return fmt::format_to(out, "dynamic layer {} is not registered", v.id);
    }
  };
  return base::visit_text(error, Text{out});
}

// --- Filtered ---------------------------------------------------------------------------------

bool Filtered::span_enabled(const base::log::SpanData& span) const {
  if (!id_) base::panic("`dynamic_registry::Filtered` used before its registration");
  return registry_->span_enabled_for(span, *id_);
}

// When the own predicate rejects, the inner layer is not asked: the own bit alone already stops
// every later call for the span. When it accepts, the answer is that of any filters nested inside.
uint64_t Filtered::rejecting_filters(const Metadata& metadata) const {
  if (!id_) return 0;
  return predicate_(metadata) ? inner_->rejecting_filters(metadata) : *id_;
}

// Takes its own filter id before the inner layer registers, so nested filters each get a bit under
// the same layer id. If the inner layer fails, the bit taken here is given back by add_layer
// through free_filters_of.
base::Result<void, RegistryError> Filtered::on_dynamic_register(DynamicRegistryLayer& registry, LayerId id) {
  if (id_) base::panic("`dynamic_registry::Filtered` registered twice");
  auto filter = registry.register_filter(id);
  if (!filter) return base::unexpected(std::move(filter).error());
  registry_ = &registry;
  id_ = *filter;
  return inner_->on_dynamic_register(registry, id);
}

void Filtered::on_new_span(const base::log::SpanData& span) {
  if (span_enabled(span)) inner_->on_new_span(span);
}

void Filtered::on_record(const base::log::SpanData& span, const Fields& values) {
  if (span_enabled(span)) inner_->on_record(span, values);
}

// An event has no route to keep a verdict in, so the predicate runs afresh for each one, with the
// message standing as the name.
void Filtered::on_event(const Event& event) {
  if (predicate_(Metadata{event.level, event.target, event.message, false})) inner_->on_event(event);
}

void Filtered::on_enter(const base::log::SpanData& span) {
  if (span_enabled(span)) inner_->on_enter(span);
}

void Filtered::on_exit(const base::log::SpanData& span) {
  if (span_enabled(span)) inner_->on_exit(span);
}

void Filtered::on_close(const base::log::SpanData& span) {
  if (span_enabled(span)) inner_->on_close(span);
}

// --- IdAllocator ------------------------------------------------------------------------------

std::optional<uint64_t> IdAllocator::allocate() {
  // Free ids form a linked list through next_, starting at head_. With 0, 1 and 2 handed out,
  // freeing 1 and then 0 makes head_ 0 and next_[0] 1, so the next three calls return 0, 1 and
  // then the new id 3.
  uint64_t id = head_;
  if (id != kNone) {
    head_ = next_[id];
  } else {
    if (next_.size() >= limit_) return std::nullopt;
    id = next_.size();
    next_.push_back(kNone);
    used_.push_back(false);
  }
  used_[id] = true;
  return id;
}

void IdAllocator::free(uint64_t id) {
  // Linking an id that is already free a second time could make the list point back into itself
  // and hand the same id out twice.
  if (id >= used_.size() || !used_[id]) return;
  used_[id] = false;
  next_[id] = head_;
  head_ = id;
}

// --- DynamicRegistryLayer ---------------------------------------------------------------------

DynamicRegistryLayer::DynamicRegistryLayer()
    : key_(base::log::new_extension_key()), snapshot_(std::make_shared<const Snapshot>()) {}

DynamicRegistryLayer::~DynamicRegistryLayer() = default;

const DynamicRegistryLayer::Snapshot& DynamicRegistryLayer::snapshot(std::shared_ptr<const Snapshot>& pinned) const {
  SnapshotCache& cache = t_cache;
  // Read before the list is loaded, while publish stores the list before it raises the version. A
  // race can then pair a newer list with an older version, which costs one more reload; the
  // opposite order could file an old list under the new version and hide the change.
  const uint64_t version = version_.load(std::memory_order_acquire);
  // During a walk the cached list is used even when the version has moved on, because replacing it
  // could release the entries that the outer loop is still going through.
  if (cache.registry == key_ && (cache.version == version || cache.depth > 0)) return *cache.snapshot;
  if (cache.depth > 0) {
    // A record emitted inside a layer's call into another registry: the outer walk keeps the
    // cached snapshot.
    pinned = snapshot_.load(std::memory_order_acquire);
    return *pinned;
  }
  cache.snapshot = snapshot_.load(std::memory_order_acquire);
  cache.registry = key_;
  cache.version = version;
  return *cache.snapshot;
}

template <class F>
void DynamicRegistryLayer::dispatch(TargetMask mask, F&& call) const {
  std::shared_ptr<const Snapshot> pinned;
  const Snapshot& layers = snapshot(pinned);
  if (layers.entries.empty()) return;
  const DepthGuard depth(t_cache.depth);
  for (const Snapshot::Entry& entry : layers.entries) {
    if (selects(mask, entry.id)) call(*entry.layer);
  }
}

// A quiet span was never announced, so its route was never kept: its mask comes from its
// creation fields, which it keeps as they were made, and no filter saw it at its creation.
template <class F>
void DynamicRegistryLayer::dispatch_span(const base::log::SpanData& span, F&& call) const {
  // Layers added after the span was created are held to the same mask, since the route is looked
  // up again on each call.
  const SpanRoute* route = span.extensions.find<SpanRoute>(key_);
  const TargetMask targets = route != nullptr ? route->targets
                             : span.quiet()   ? target_mask(span.fields)
                                              : kAllLayers;
  dispatch(targets, std::forward<F>(call));
}

// The caller holds layer_ids_mutex_, since two writers starting from the same list would lose one
// of the changes. The hook runs under that lock too, so a hook that adds or removes a layer would
// block on itself.
void DynamicRegistryLayer::publish(std::shared_ptr<const Snapshot> snapshot) {
  const bool any = !snapshot->entries.empty();
  snapshot_.store(std::move(snapshot), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_acq_rel);
  if (on_layers_changed_) on_layers_changed_(any);
}

base::Result<LayerId, RegistryError> DynamicRegistryLayer::add_layer(std::unique_ptr<DynamicLayer> layer) {
  std::optional<LayerId> id;
  {
    const std::lock_guard lock(layer_ids_mutex_);
    id = layer_ids_.allocate();
  }
  if (!id) return base::unexpected(RegistryError(registry_error::TooManyLayers{}));
  // Runs without the id mutex, so the layer can call back into the registry. Its id is reserved by
  // now, but get_layer does not find it until the list is published.
  if (auto registered = layer->on_dynamic_register(*this, *id); !registered) {
    {
      const std::lock_guard lock(layer_ids_mutex_);
      layer_ids_.free(*id);
    }
    free_filters_of(*id);
    return base::unexpected(std::move(registered).error());
  }
  const std::lock_guard lock(layer_ids_mutex_);
  // Loaded only now, under the lock, because other layers may have come or gone during the
  // registration above.
  const std::shared_ptr<const Snapshot> current = snapshot_.load(std::memory_order_acquire);
  auto next = std::make_shared<Snapshot>(*current);
  // A reused id can belong in the middle: with layers 0 and 2 present, a new layer 1 goes between
  // them, which keeps the ids ascending.
  const auto place = std::lower_bound(next->entries.begin(), next->entries.end(), *id,
                                      [](const Snapshot::Entry& entry, LayerId key) { return entry.id < key; });
  if (place != next->entries.end() && place->id == *id) {
    base::panic(fmt::format("a freshly allocated layer id {} is in use", *id));
  }
  next->entries.insert(place, Snapshot::Entry{*id, std::shared_ptr<DynamicLayer>(std::move(layer))});
  publish(std::move(next));
  return *id;
}

base::Result<void, RegistryError> DynamicRegistryLayer::remove_layer(LayerId id) {
  const std::lock_guard lock(layer_ids_mutex_);
  const std::shared_ptr<const Snapshot> current = snapshot_.load(std::memory_order_acquire);
  auto next = std::make_shared<Snapshot>(*current);
  const auto found = std::find_if(next->entries.begin(), next->entries.end(),
                                  [&](const Snapshot::Entry& entry) { return entry.id == id; });
  if (found == next->entries.end()) return base::unexpected(RegistryError(registry_error::NotRegistered{id}));
  const std::shared_ptr<DynamicLayer> removed = std::move(found->layer);
  next->entries.erase(found);
  publish(std::move(next));
  // Comes after publish, so walks that start from the new list no longer reach the layer, though a
  // walk already under way on another thread still can. The ids are freed only after the shutdown,
  // so no new layer takes them while the old one finishes.
  if (TelemetryProfiler* profiler = removed->profiler()) profiler->shutdown();
  layer_ids_.free(id);
  free_filters_of(id);
  return {};
}

// remove_layer calls this with layer_ids_mutex_ held, so the lock order is layer ids first, then
// filter ids. A stored mask of 5 frees the filter ids 0 and 2.
void DynamicRegistryLayer::free_filters_of(LayerId id) {
  const std::lock_guard lock(filter_ids_mutex_);
  if (auto node = layer_filters_.extract(id)) {
    for (uint64_t bit = 0; bit < kMaxFilterIds; ++bit) {
      if ((node.mapped() >> bit) & 1) filter_ids_.free(bit);
    }
  }
}

base::Result<FilterId, RegistryError> DynamicRegistryLayer::register_filter(LayerId id) {
  const std::lock_guard lock(filter_ids_mutex_);
  const std::optional<uint64_t> bit = filter_ids_.allocate();
  if (!bit) return base::unexpected(RegistryError(registry_error::TooManyFilters{}));
  // The allocator counts in bit positions while callers get the bit itself: position 3 becomes
  // filter 8.
  const FilterId filter = uint64_t{1} << *bit;
  layer_filters_[id] |= filter;
  return filter;
}

std::shared_ptr<DynamicLayer> DynamicRegistryLayer::get_layer(LayerId id) const {
  const std::shared_ptr<const Snapshot> current = snapshot_.load(std::memory_order_acquire);
  for (const Snapshot::Entry& entry : current->entries) {
    if (entry.id == id) return entry.layer;
  }
  return nullptr;
}

bool DynamicRegistryLayer::span_enabled_for(const base::log::SpanData& span, FilterId filter) const {
  const SpanRoute* route = span.extensions.find<SpanRoute>(key_);
  // A span without a route passes every filter, including one registered after the span was
  // created.
  return route == nullptr || (route->rejected_filters & filter) == 0;
}

bool DynamicRegistryLayer::has_layers() const { return !snapshot_.load(std::memory_order_acquire)->entries.empty(); }

// Installing the hook does not call it; the current state has to be asked from has_layers.
void DynamicRegistryLayer::set_on_layers_changed(std::function<void(bool)> hook) {
  const std::lock_guard lock(layer_ids_mutex_);
  on_layers_changed_ = std::move(hook);
}

// The span's mask is kept even while no layer is registered: layers added later see the
// span's later calls only when it selects them.
void DynamicRegistryLayer::on_span_new(const base::log::SpanData& span) {
  SpanRoute route{target_mask(span.fields), 0};
  std::shared_ptr<const Snapshot> pinned;
  const Snapshot& layers = snapshot(pinned);
  const auto keep_route = [&] {
    if (route.targets != kAllLayers || route.rejected_filters != 0) {
      span.extensions.attach(key_, std::make_unique<SpanRoute>(route));
    }
  };
  if (layers.entries.empty()) {
    keep_route();
    return;
  }
  const DepthGuard depth(t_cache.depth);
  const Metadata metadata{span.level, span.target, span.name, true};
  // Every layer is asked, also those the mask leaves out, before any layer hears of the span. The
  // route must be attached between the two loops, because Filtered::on_new_span looks its verdict
  // up there and would take a missing route for acceptance.
  for (const Snapshot::Entry& entry : layers.entries) {
    route.rejected_filters |= entry.layer->rejecting_filters(metadata);
  }
  keep_route();
  for (const Snapshot::Entry& entry : layers.entries) {
    if (selects(route.targets, entry.id)) entry.layer->on_new_span(span);
  }
}

void DynamicRegistryLayer::on_event(const Event& event) {
  dispatch(target_mask(event.fields), [&](DynamicLayer& layer) { layer.on_event(event); });
}

void DynamicRegistryLayer::on_span_record(const base::log::SpanData& span, const Fields& values) {
  dispatch_span(span, [&](DynamicLayer& layer) { layer.on_record(span, values); });
}

void DynamicRegistryLayer::on_span_enter(const base::log::SpanData& span) {
  dispatch_span(span, [&](DynamicLayer& layer) { layer.on_enter(span); });
}

void DynamicRegistryLayer::on_span_exit(const base::log::SpanData& span) {
  dispatch_span(span, [&](DynamicLayer& layer) { layer.on_exit(span); });
}

void DynamicRegistryLayer::on_span_close(const base::log::SpanData& span) {
  dispatch_span(span, [&](DynamicLayer& layer) { layer.on_close(span); });
}

}  // namespace telemetry
