// Starting and stopping a generator of the clock manager as its rules
// allow: source and divisor only while it is stopped.
#include "clk.h"

#include "device.h"

#include <cstdio>

namespace {

// What a stop keeps of the control word: everything but the enable, the
// kill and the read-only busy flag (SRC, MASH and FLIP must not change
// while the generator runs).
constexpr uint32_t CM_CLK_CTL_KEPT = 0x00FFFFFF & ~(CM_CLK_CTL_ENAB | CM_CLK_CTL_KILL | CM_CLK_CTL_BUSY);
// The generator follows ENAB and KILL within a few of its cycles.
constexpr uint64_t CLOCK_SETTLE_US = 10000;

} // namespace

bool cm_clk_start(volatile cm_clk_t *cm_clk, uint32_t src, uint32_t divi, const char *name)
{
    if (cm_clk->ctl & CM_CLK_CTL_BUSY)
        return false;
    cm_clk->div = CM_CLK_PASSWD | CM_CLK_DIV_DIVI(divi);
    cm_clk->ctl = CM_CLK_PASSWD | src;
    cm_clk->ctl = CM_CLK_PASSWD | src | CM_CLK_CTL_ENAB;
    pause_10us();
    if (wait_until([cm_clk] { return (cm_clk->ctl & CM_CLK_CTL_BUSY) != 0; }, CLOCK_SETTLE_US))
        return true;
    fprintf(stderr, "ws2811_init: the %s clock does not start\n", name);
    return false;
}

void cm_clk_stop(volatile cm_clk_t *cm_clk, const char *name)
{
    const auto stopped = [cm_clk] { return !(cm_clk->ctl & CM_CLK_CTL_BUSY); };
    const uint32_t kept = cm_clk->ctl & CM_CLK_CTL_KEPT;
    cm_clk->ctl = CM_CLK_PASSWD | kept;
    pause_10us();
    if (wait_until(stopped, CLOCK_SETTLE_US))
        return;
    cm_clk->ctl = CM_CLK_PASSWD | kept | CM_CLK_CTL_KILL;
    pause_10us();
    if (!wait_until(stopped, CLOCK_SETTLE_US))
        fprintf(stderr, "ws2811: the %s clock does not stop\n", name);
}
