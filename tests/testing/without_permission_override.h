#pragma once
// Root reads and writes past file permissions (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), so a test of what a refusal does would pass nothing
// under root. While one of these lives, the calling thread runs without those
// two capabilities (Linux keeps capabilities per thread), then gets them back:
// the test runs as a user would, root or not.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::testing {

class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // this thread
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
  // Whether permissions now apply to this thread (always true for a user
  // without those capabilities in the first place).
  bool permissionsApply() const {
    return lowered_ || (saved_[0].effective & ((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH))) == 0;
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

}  // namespace corvane::testing
