// Test hook into malloc and free: makes the Nth allocation fail and counts
// the blocks that code under test leaves allocated.
#pragma once

// From now on, let `successes` allocations succeed and fail every later one
// (-1: never fail). Also resets the count of live blocks to 0.
void arm_failing_malloc(int successes);

// Stops failing and counting.
void disarm_failing_malloc();

// Blocks allocated and not freed since arm_failing_malloc.
int live_allocations();
