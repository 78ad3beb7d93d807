// The allocation-failure switch of alloc_fail.cpp (see there).
#pragma once

extern "C" {
void vl_alloc_fail_arm(long n, int this_thread_only);
long vl_alloc_fail_disarm();
int vl_alloc_fail_fired();
}
