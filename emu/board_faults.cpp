// Faults made to order: failing platform calls, withheld devices, bus
// addresses that answer nothing.
#include "board.h"

namespace emu {

// ---- faults and accounting

void board::withhold(const std::string &path) { withheld_.insert(path); }

void board::inject(fault f) { faults_.push_back({std::move(f)}); }

void board::clear_faults()
{
    faults_.clear();
    withheld_.clear();
    bus_errors_.clear();
}

void board::make_bus_error(uint32_t bus_address, uint32_t size) { bus_errors_.emplace_back(bus_address, size); }

void board::set_cpuinfo(std::string text) { cpuinfo_ = std::make_shared<const std::string>(std::move(text)); }

bool board::failing(call c, const std::string &path, std::optional<unsigned long> request)
{
    for (armed_fault &f : faults_) {
        if (f.spec.call != c || (!f.spec.path.empty() && f.spec.path != path))
            continue;
        if (f.spec.request && f.spec.request != request)
            continue;
        if (f.seen++ < f.spec.after || (f.spec.times >= 0 && f.failed >= f.spec.times))
            continue;
        ++f.failed;
        errno = f.spec.error;
        return true;
    }
    return false;
}

int board::fail_with(int error)
{
    errno = error;
    return -1;
}

bool board::bus_error_at(uint32_t bus_address) const
{
    for (const auto &[start, size] : bus_errors_)
        if (bus_address - start < size)
            return true;
    return false;
}
} // namespace emu
