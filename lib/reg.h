// A 32-bit hardware register. Every read and every write is exactly one
// volatile 32-bit access. When a board model is installed as the
// register observer, it hears of each access: before a read (so it can
// put the register's current value in place) and after a write lands.
// On hardware the observer is null and the report is one untaken branch.
#pragma once

#include <cstdint>

// Exported by the shared library, for a board model that stands in for the hardware.
namespace sys __attribute__((visibility("default"))) {

class register_observer {
public:
    virtual ~register_observer() = default;
    virtual void before_read(const volatile uint32_t *reg) = 0;
    virtual void after_write(volatile uint32_t *reg, uint32_t value) = 0;
};

extern register_observer *reg_observer;

} // namespace sys

class reg32 {
public:
    uint32_t read() const volatile
    {
        if (__builtin_expect(sys::reg_observer != nullptr, 0))
            sys::reg_observer->before_read(&raw_);
        return raw_;
    }

    void write(uint32_t value) volatile
    {
        raw_ = value;
        if (__builtin_expect(sys::reg_observer != nullptr, 0))
            sys::reg_observer->after_write(&raw_, value);
    }

    operator uint32_t() const volatile { return read(); }
    void operator=(uint32_t value) volatile { write(value); }

private:
    volatile uint32_t raw_;
};

static_assert(sizeof(reg32) == 4 && alignof(reg32) == 4);
