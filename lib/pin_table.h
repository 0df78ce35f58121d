// The look-up shared by the PWM and PCM pin tables.
#pragma once

#include <cstddef>

// The alternate function that connects signal `index` of `tables` to
// `pinnum`: the first row of that signal naming the pin wins. -1 when
// the pin cannot carry the signal or there is no such signal.
template <class PinTables, std::size_t signals>
int pin_table_alt(const PinTables (&tables)[signals], int index, int pinnum)
{
    if (static_cast<unsigned>(index) >= signals)
        return -1;
    const PinTables &table = tables[index];
    for (int i = 0; i < table.count; i++)
        if (table.pins[i].pinnum == pinnum)
            return table.pins[i].altnum;
    return -1;
}
