// The telemetry profiler: a dynamic layer that turns the process's spans into finished-span
// records for one exporter, for as long as it is enabled.
//
//   auto profiler = TelemetryProfiler::create(std::make_unique<MyExporter>(), BatchSettings{});
//   auto guard = enable(std::make_unique<Filtered>(std::move(profiler), target_is("telemetry")));
//   ...                      // spans of the target "telemetry" are recorded
//   guard->pause();          // spans begun from here on are not recorded
//   // dropping the guard removes the layer; the exporter has completed its output then
//
// Every recorded span carries "thread.id" (the creating thread's number) and, when that
// thread has a name, "thread.name". Events inside a recorded span become its span events,
// with every field in order (a repeated name is kept each time).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "telemetry/dynamic_registry.h"
#include "telemetry/span_processor.h"

namespace telemetry {

class TelemetryProfiler final : public DynamicLayer {
 public:
  // The exporter behind a span-by-span processor (no settings) or a batching one. The
  // profiler records from the start; it receives spans once it is enabled.
  static std::unique_ptr<TelemetryProfiler> create(std::unique_ptr<SpanExporter> exporter,
                                                   std::optional<BatchSettings> settings);
  ~TelemetryProfiler() override;

  // Releases the pipeline, which exports what it holds and shuts the exporter down before
  // this returns (unless a span ending on another thread holds it, which then finishes it).
  // Later calls do nothing.
  void shutdown();
  // Returns the former value.
  bool set_recording(bool recording) { return recording_.exchange(recording); }

  void on_new_span(const base::log::SpanData& span) override;
  void on_record(const base::log::SpanData& span, const base::log::Fields& values) override;
  void on_event(const base::log::Event& event) override;
  void on_close(const base::log::SpanData& span) override;
  TelemetryProfiler* profiler() override { return this; }

 private:
  struct RecordedSpan;
  explicit TelemetryProfiler(std::shared_ptr<TracerProvider> provider);
  RecordedSpan* recorded(const base::log::SpanData& span) const;

  // The key of this profiler's record in each span's extensions.
  const uint64_t key_;
  std::weak_ptr<TracerProvider> weak_provider_;
  std::mutex provider_mutex_;
  std::shared_ptr<TracerProvider> provider_;
  std::atomic<bool> recording_{true};
};

// Keeps a layer in its registry; dropping it removes the layer (and shuts the profiler in
// it down).
class DynamicLayerGuard {
 public:
  DynamicLayerGuard(std::shared_ptr<DynamicRegistryLayer> registry, LayerId id)
      : registry_(std::move(registry)), layer_id_(id) {}
  DynamicLayerGuard(const DynamicLayerGuard&) = delete;
  DynamicLayerGuard& operator=(const DynamicLayerGuard&) = delete;
  ~DynamicLayerGuard();

  LayerId layer_id() const { return layer_id_; }
  // Stop and restart recording; a span begun while paused is never recorded.
  void pause() { set_recording(false); }
  void resume() { set_recording(true); }

 private:
  void set_recording(bool recording);

  std::shared_ptr<DynamicRegistryLayer> registry_;
  LayerId layer_id_;
};

// Adds the layer (a profiler, bare or in a Filtered) to the registry. Refused beyond 128
// layers or 64 filters; the refused layer is shut down.
base::Result<std::unique_ptr<DynamicLayerGuard>, RegistryError> enable(std::shared_ptr<DynamicRegistryLayer> registry,
                                                                       std::unique_ptr<DynamicLayer> layer);
// The same on the registry of the process-wide subscriber (see log_output.h).
base::Result<std::unique_ptr<DynamicLayerGuard>, RegistryError> enable(std::unique_ptr<DynamicLayer> layer);

}  // namespace telemetry
