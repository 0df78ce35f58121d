// The pins each PCM signal can use, and in which alternate function.
#include "pcm.h"
#include "pin_table.h"

#include <iterator>

namespace {

constexpr pcm_pin_table_t pcm_pin_clk[] = {{18, 0}, {28, 2}};
constexpr pcm_pin_table_t pcm_pin_fs[] = {{19, 0}, {29, 2}};
constexpr pcm_pin_table_t pcm_pin_din[] = {{20, 0}, {30, 2}};
constexpr pcm_pin_table_t pcm_pin_dout[] = {{21, 0}, {31, 2}};

// Indexed by pcm_function.
constexpr pcm_pin_tables_t pcm_pin_tables[] = {
    {static_cast<int>(std::size(pcm_pin_clk)), pcm_pin_clk},
    {static_cast<int>(std::size(pcm_pin_fs)), pcm_pin_fs},
    {static_cast<int>(std::size(pcm_pin_din)), pcm_pin_din},
    {static_cast<int>(std::size(pcm_pin_dout)), pcm_pin_dout},
};

} // namespace

int pcm_pin_alt(int pcmfunc, int pinnum) { return pin_table_alt(pcm_pin_tables, pcmfunc, pinnum); }
