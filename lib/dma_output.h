// The PWM and PCM output paths: a DMA channel feeds the serialiser's FIFO
// from the raw bit buffer in a firmware block.
#pragma once

#include "backend.h"

extern const backend pwm_backend;
extern const backend pcm_backend;
