#pragma once

namespace kelvo {

// The life of the process on its main thread; returns the exit status.
int app_main();

}  // namespace kelvo
