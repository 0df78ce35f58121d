// Faults made to order: failing platform calls and withheld devices (the
// kernel's), bus addresses that answer nothing.
#include "board.h"

namespace emu {

void board::clear_faults()
{
    kernel_->clear_faults();
    bus_errors_.clear();
}

void board::make_bus_error(uint32_t bus_address, uint32_t size) { bus_errors_.emplace_back(bus_address, size); }

bool board::bus_error_at(uint32_t bus_address) const
{
    for (const auto &[start, size] : bus_errors_)
        if (bus_address - start < size)
            return true;
    return false;
}
} // namespace emu
