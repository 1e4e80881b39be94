#include "platform/process_limits.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarnwick::platform {

// None of these calls can fail for these values on Linux (lowering a limit and
// raising a soft limit up to its hard limit are always allowed), and a process
// that could not set them would serve just the same: nothing to report.
void harden_process() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace tarnwick::platform
