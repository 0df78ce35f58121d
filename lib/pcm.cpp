// The pins each PCM signal can use, from the table of pin routes.
#include "pcm.h"
#include "pin_table.h"

int pcm_pin_alt(int pcmfunc, int pinnum)
{
    constexpr pin_signal signals[] = {pin_signal::pcm_clk, pin_signal::pcm_fs, pin_signal::pcm_din,
                                      pin_signal::pcm_dout};  // by pcm_function
    if (pcmfunc < PCM_CLK || pcmfunc > PCM_DOUT)
        return -1;
    return pin_route_alt(signals[pcmfunc], pinnum);
}
