// Stand-in for the LED chain model: takes edges and decodes nothing.
#include "led_chain.h"

namespace emu {

struct led_chain::state {
    int count;
    chip kind;
};

led_chain::led_chain(int count, chip kind, int, picos) : state_(std::make_shared<state>(state{count, kind})) {}

void led_chain::on_edge(picos, bool) {}
void led_chain::advance(picos) {}
int led_chain::count() const { return state_->count; }
chip led_chain::kind() const { return state_->kind; }

} // namespace emu
