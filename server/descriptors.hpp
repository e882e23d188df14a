// The process's file descriptors: how many it may hold, and that none of them outlives an exec.
//
// The web engine starts its helper processes with every descriptor the program holds that is not
// close-on-exec, so a socket or file of ours without the flag lives on in them (a listening socket
// then keeps the control port after the program has ended). What this program opens itself is
// opened with the flag; `close_on_exec_sweep` catches what libraries opened without it.
#pragma once

#include <sys/resource.h>

namespace kelvo {

// At most this many descriptors are asked for, whatever the hard limit: some hard limits are a
// billion, and a child that closes every descriptor up to its limit would take seconds.
inline constexpr rlim_t kDescriptorLimitCeiling = 65'536;

struct DescriptorLimit {
  rlim_t before = 0;  // the soft limit found
  rlim_t after = 0;   // the soft limit now
};

// Raises the soft limit on open descriptors to the hard limit (at most `ceiling`). Never lowers it.
DescriptorLimit raise_descriptor_limit(rlim_t ceiling = kDescriptorLimitCeiling);

// Sets FD_CLOEXEC on `fd`. False when the descriptor is not open.
bool set_close_on_exec(int fd);

// Sets FD_CLOEXEC on every open descriptor above standard error. Returns how many lacked it.
int close_on_exec_sweep();

}  // namespace kelvo
