"""Host-side runtime of the velmora NPU accelerator cards."""
