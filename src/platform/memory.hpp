// The machine's memory, for bounding what a single request may take.
#pragma once

namespace plantwright::platform {

// Bytes of physical memory, or 0 when the system does not say.
double physical_memory() noexcept;

}  // namespace plantwright::platform
