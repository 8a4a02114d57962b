// What the kernel says about this process: CPU time per thread and for the
// whole process, and resident memory. Linux /proc only.
#pragma once

#include <vector>

std::vector<int> TaskIds();     // the threads of this process
double TaskCpuSeconds(int tid); // on-CPU time of one thread; 0 when it has gone
double ThisThreadCpuSeconds();  // the calling thread
double ProcessCpuSeconds();     // user + system, every thread
long ResidentKb(int pid = 0);   // VmRSS; 0: this process; -1 when unknown
