// The dynamic layer registry: one subscriber that fans every event and span out to a set of
// layers that can be added and removed while spans are open on other threads.
//
// Emitting takes no lock: the layers are an immutable snapshot, published atomically on
// every change, that each thread caches with the version it saw, so that a notification
// costs one atomic load while the set is unchanged. Adding and removing layers serialise on
// the registry's id mutex; removing a profiler shuts it down (its exporter completes its
// output) before removal returns.
//
// Routing. A record carrying the field "target_layers" (an unsigned 64- or 128-bit mask, bit
// n for the layer with id n) reaches only the layers it selects; without it, every layer;
// with two such masks it is a broken invariant. A span's mask is fixed at its creation, also
// while no layer is registered. `Filtered` gives a layer a predicate of its own:
// it is evaluated once per span, at creation, and that verdict holds for the span's life.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/event.h"
#include "base/reflect.h"
#include "base/result.h"

namespace telemetry {

using LayerId = uint64_t;
// One bit set: bit 0 to bit 63.
using FilterId = uint64_t;
// Bit n selects the layer whose id is n; all ones selects every layer, later ones too.
using TargetMask = unsigned __int128;

inline constexpr uint64_t kMaxDynamicLayers = 128;
inline constexpr uint64_t kMaxFilterIds = 64;
inline constexpr TargetMask kAllLayers = ~TargetMask{0};

namespace registry_error {

struct TooManyLayers {
  friend bool operator==(const TooManyLayers&, const TooManyLayers&) = default;
};
VL_RECORD(TooManyLayers, "TooManyLayers")

struct TooManyFilters {
  friend bool operator==(const TooManyFilters&, const TooManyFilters&) = default;
};
VL_RECORD(TooManyFilters, "TooManyFilters")

struct NotRegistered {
  LayerId id = 0;
  friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
};
VL_TUPLE_RECORD(NotRegistered, "NotRegistered", id)

}  // namespace registry_error

// Each variant's message is written beside it in `format_display` (dynamic_registry.cpp).
class RegistryError : public std::variant<registry_error::TooManyLayers, registry_error::TooManyFilters,
                                          registry_error::NotRegistered> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const RegistryError& error);
};

// What a predicate sees of an event or a span.
struct Metadata {
  base::log::Level level = base::log::Level::Info;
  std::string_view target;
  std::string_view name;  // the span's name, or the event's message
  bool is_span = false;
};

class DynamicRegistryLayer;
class TelemetryProfiler;

// A layer of the registry. Every call may come from any thread, concurrently; a layer added
// while a span is open sees that span's later calls but not its creation.
class DynamicLayer {
 public:
  virtual ~DynamicLayer() = default;
  virtual void on_new_span(const base::log::SpanData&) {}
  virtual void on_record(const base::log::SpanData&, const base::log::Fields&) {}
  virtual void on_event(const base::log::Event&) {}
  virtual void on_enter(const base::log::SpanData&) {}
  virtual void on_exit(const base::log::SpanData&) {}
  virtual void on_close(const base::log::SpanData&) {}
  // The bits of this layer's filters that reject a new span with this metadata.
  virtual uint64_t rejecting_filters(const Metadata&) const { return 0; }
  // Runs when the layer is added, before any record reaches it; an error refuses it.
  virtual base::Result<void, RegistryError> on_dynamic_register(DynamicRegistryLayer&, LayerId) { return {}; }
  // The profiler this layer is or wraps, if any.
  virtual TelemetryProfiler* profiler() { return nullptr; }
};

// A layer behind a predicate over metadata; the records it rejects do not reach the wrapped
// layer and are not hidden from the other layers. It takes a filter id when registered.
class Filtered final : public DynamicLayer {
 public:
  using Predicate = std::function<bool(const Metadata&)>;
  Filtered(std::unique_ptr<DynamicLayer> inner, Predicate predicate)
      : inner_(std::move(inner)), predicate_(std::move(predicate)) {}

  void on_new_span(const base::log::SpanData& span) override;
  void on_record(const base::log::SpanData& span, const base::log::Fields& values) override;
  void on_event(const base::log::Event& event) override;
  void on_enter(const base::log::SpanData& span) override;
  void on_exit(const base::log::SpanData& span) override;
  void on_close(const base::log::SpanData& span) override;
  uint64_t rejecting_filters(const Metadata& metadata) const override;
  base::Result<void, RegistryError> on_dynamic_register(DynamicRegistryLayer& registry, LayerId id) override;
  TelemetryProfiler* profiler() override { return inner_->profiler(); }

  std::optional<FilterId> id() const { return id_; }

 private:
  bool span_enabled(const base::log::SpanData& span) const;

  std::unique_ptr<DynamicLayer> inner_;
  Predicate predicate_;
  const DynamicRegistryLayer* registry_ = nullptr;
  std::optional<FilterId> id_;
};

// Hands out the ids 0 to limit - 1; the most recently freed id comes back first, then the
// next id never handed out.
class IdAllocator {
 public:
  explicit IdAllocator(uint64_t limit) : limit_(limit) {}
  std::optional<uint64_t> allocate();
  // Freeing an id that is not handed out does nothing.
  void free(uint64_t id);

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t limit_;
  std::vector<uint64_t> next_;  // for a free id, the free id after it
  std::vector<bool> used_;
  uint64_t head_ = kNone;
};

class DynamicRegistryLayer final : public base::log::Subscriber {
 public:
  DynamicRegistryLayer();
  ~DynamicRegistryLayer() override;
  DynamicRegistryLayer(const DynamicRegistryLayer&) = delete;
  DynamicRegistryLayer& operator=(const DynamicRegistryLayer&) = delete;

  // Registers the layer; at most 128 at a time.
  base::Result<LayerId, RegistryError> add_layer(std::unique_ptr<DynamicLayer> layer);
  // Removes the layer, shuts down the profiler in it, and frees its ids.
  base::Result<void, RegistryError> remove_layer(LayerId id);
  // A filter id for the layer; at most 64 live at a time.
  base::Result<FilterId, RegistryError> register_filter(LayerId id);
  std::shared_ptr<DynamicLayer> get_layer(LayerId id) const;
  // Whether `filter` let the span through when the span was created.
  bool span_enabled_for(const base::log::SpanData& span, FilterId filter) const;
  // Called with whether layers are registered, after every addition and removal, under the
  // registry's id mutex.
  void set_on_layers_changed(std::function<void(bool)> hook);
  // Whether layers are registered.
  bool has_layers() const;

  void on_event(const base::log::Event& event) override;
  void on_span_enter(const base::log::SpanData& span) override;
  void on_span_exit(const base::log::SpanData& span) override;
  void on_span_new(const base::log::SpanData& span) override;
  void on_span_record(const base::log::SpanData& span, const base::log::Fields& values) override;
  void on_span_close(const base::log::SpanData& span) override;

  struct Snapshot;

 private:
  struct SpanRoute;
  const Snapshot& snapshot(std::shared_ptr<const Snapshot>& pinned) const;
  template <class F>
  void dispatch(TargetMask mask, F&& call) const;
  template <class F>
  void dispatch_span(const base::log::SpanData& span, F&& call) const;
  void publish(std::shared_ptr<const Snapshot> snapshot);
  void free_filters_of(LayerId id);

  // Unique in the process: the key of the registry's span extension and of cached snapshots.
  const uint64_t key_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<uint64_t> version_{0};

  std::mutex layer_ids_mutex_;
  IdAllocator layer_ids_{kMaxDynamicLayers};
  std::function<void(bool)> on_layers_changed_;

  std::mutex filter_ids_mutex_;
  IdAllocator filter_ids_{kMaxFilterIds};
  std::map<LayerId, uint64_t> layer_filters_;
};

}  // namespace telemetry
